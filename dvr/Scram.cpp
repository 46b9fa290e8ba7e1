/*
 * Runs both ends of a SCRAM-SHA-256 login and makes, prints and parses the password verifiers the
 * server end checks against. Messages pass in a fixed order: Client::FirstMessage, Server::First,
 * Client::Final, Server::Final, Client::VerifyServerFinal. Both ends rebuild the same
 * authentication message from the exact text exchanged, so the text each side stores must stay
 * byte for byte what was sent. Failures come back as an Error in a Step, or as nullopt from the
 * parsers. The helpers at the top wrap the crypto calls, split attributes and wipe keys after use.
 */
#include "dvr/Scram.h"

#include <algorithm>
#include <charconv>

#include "dvr/crypto/ScramCrypto.h"

namespace kes::scram {
namespace {

constexpr std::string_view kVerifierPrefix = "SCRAM-SHA-256$";
// 18 bytes divide evenly by 3, so the nonce becomes 24 Base64 characters without padding and
// cannot contain a comma.
constexpr size_t kNonceBytes = 18;
// Bounds a single nonce in ValidNonce, and the client's and server's parts together in
// Server::First.
constexpr size_t kMaxNonce = 256;

void Wipe(void* p, size_t n) { crypto::Cleanse(p, n); }
void Wipe(Key& k) { Wipe(k.data(), k.size()); }

// A key that wipes itself when it goes out of scope.
struct ScopedKey {
    Key k{};
    // Runs on early returns too, so a failed crypto step leaves no derived key on the stack.
    ~ScopedKey() { Wipe(k); }
};

// The crypto calls write a whole digest straight into Key::data(); a shorter Key would be overrun.
static_assert(kKeySize == crypto::kDigestSize);

bool Hmac(const uint8_t* key, size_t keyLength, std::string_view data, Key& out) {
    return crypto::HmacSha256(key, keyLength, data, out.data());
}

bool Sha256(const Key& in, Key& out) { return crypto::Sha256(in.data(), in.size(), out.data()); }

bool SaltedPassword(std::string_view password, const std::vector<uint8_t>& salt,
                    uint32_t iterations, Key& out) {
    return crypto::Pbkdf2Sha256(password, salt.data(), salt.size(), iterations, out.data());
}

// Returns an empty string when no random bytes can be had; Server::First then refuses the
// exchange.
std::string RandomNonce() {
    std::array<uint8_t, kNonceBytes> raw{};
    if (!crypto::RandomBytes(raw.data(), raw.size())) return {};
    return Base64Encode(raw.data(), raw.size());
}

// Printable ASCII except ',' (RFC 5802 "printable").
bool ValidNonce(std::string_view n) {
    if (n.empty() || n.size() > kMaxNonce) return false;
    for (char c : n) {
        // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
        // 0x7E).
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    }
    return true;
}

// A comma would end the attribute and '=' opens an escape, so both are replaced: "a,b=c" becomes
// "a=2Cb=3Dc".
std::string EncodeSaslName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ',') {
            out += "=2C";
        } else if (c == '=') {
            out += "=3D";
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses EncodeSaslName. A bare comma, or '=' followed by something other than "2C" or "3D",
// makes the name invalid; lowercase "=2c" is refused too.
std::optional<std::string> DecodeSaslName(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') return std::nullopt;
        if (s[i] != '=') {
            out += s[i];
            continue;
        }
        // For a '=' at the very end, i + 1 equals the size, so substr yields an empty view rather
        // than throwing, and the name is refused below.
        const std::string_view esc = s.substr(i + 1, 2);
        if (esc == "2C") {
            out += ',';
        } else if (esc == "3D") {
            out += '=';
        } else {
            return std::nullopt;
        }
        // Together with the loop's own ++i this skips the three characters of the escape.
        i += 2;
    }
    return out;
}

// The attributes "a=value" of a message, in order.
struct Attribute {
    char name;
    // A view into the text that was split, so that text must outlive the attribute.
    std::string_view value;
};

// Cuts at commas and checks just the first two characters of a part, so a value may itself contain
// '=': "s=QQ==" gives 's' and "QQ==". Empty text or a trailing comma leaves an empty part, which
// refuses the whole message.
std::optional<std::vector<Attribute>> SplitAttributes(std::string_view s) {
    std::vector<Attribute> out;
    while (true) {
        const size_t comma = s.find(',');
        const std::string_view part = s.substr(0, comma);
        if (part.size() < 2 || part[1] != '=' ||
            !((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
            return std::nullopt;
        }
        out.push_back({part[0], part.substr(2)});
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

// Accepts a plain decimal above zero: no sign, no leading zero. Ten digits may still be too many,
// as in "4294967296"; from_chars reports that as out of range.
std::optional<uint32_t> ParseCount(std::string_view s) {
    uint32_t v = 0;
    if (s.empty() || s.size() > 10 || s[0] == '0') return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first non-digit, so "4096x" is caught by comparing the end
    // pointer.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<Key> DecodeKey(std::string_view b64) {
    auto raw = Base64Decode(b64);
    if (!raw || raw->size() != kKeySize) return std::nullopt;
    Key k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    // The heap copy would otherwise keep the key bytes after the vector is freed.
    Wipe(raw->data(), raw->size());
    return k;
}

// Takes the same time wherever the keys differ, so timing does not tell how many leading bytes
// matched.
bool SameKey(const Key& a, const Key& b) {
    return crypto::EqualConstantTime(a.data(), b.data(), kKeySize);
}

}  // namespace

void Wipe(std::string& secret) {
    // The whole capacity: a moved-from or shortened string may keep old bytes past its size.
    secret.resize(secret.capacity());
    // Growing to the present capacity does not reallocate, so this overwrites the buffer that held
    // the secret.
    Wipe(secret.data(), secret.size());
    secret.clear();
}

// Packs three bytes into 24 bits and emits four 6-bit digits. The single byte 0x4D gives v =
// 0x4D0000, digits 19 and 16, so "TQ==".
std::string Base64Encode(const uint8_t* data, size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 32 bytes give 34 / 3 = 11 groups, 44 characters.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < length ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Strict decoder: no whitespace, no missing padding. Empty text decodes to an empty vector, not
// nullopt, which is why callers check the salt for emptiness themselves.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts in the final group alone; a '=' anywhere earlier reaches value() and is
        // refused as -1.
        const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" style
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            // Padded places count as zero bits, so v is a full 24 bits for the checks below.
            // "TR==" gives v = 0x4D1000, whose low 16 bits are not zero, and is refused, while
            // "TQ==" passes.
            const int d = j >= 4 - pad ? 0 : value(text[i + j]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
        // Bits that padding drops must be zero, so each byte string has one encoding.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    }
    return out;
}

namespace {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF)
// without C1 control characters (U+0080 to U+009F).
bool ValidUtf8WithoutC1(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so a sequence cut off by the end of the text
        // is refused before it is read.
        if (i + n >= text.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Lead bytes C0 and C1 are already refused, so two-byte forms start at U+0080 and the
        // first test removes just the C1 controls: C2 85 gives 0x85. E0 80 80 gives 0 and is
        // overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, beyond
        // the range.
        if ((n == 1 && cp <= 0x9F) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

// The length limit counts bytes, not characters. The loop refuses the ASCII controls and DEL; the
// UTF-8 check adds the C1 controls.
bool ValidUserName(std::string_view user) {
    if (user.empty() || user.size() > kMaxUserName) return false;
    for (unsigned char c : user) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return ValidUtf8WithoutC1(user);
}

// Derives what the server stores in place of the password: the hash of the client key, and the
// server key. An empty salt asks for a random one; a given salt is used as it is. Returns nullopt
// for an iteration count out of range or a failed crypto call.
std::optional<Verifier> MakeVerifier(std::string_view password, uint32_t iterations,
                                     std::vector<uint8_t> salt) {
    if (iterations < kMinIterations || iterations > kMaxIterations) return std::nullopt;
    if (salt.empty()) {
        salt.resize(kSaltSize);
        if (!crypto::RandomBytes(salt.data(), salt.size())) return std::nullopt;
    }
    Verifier v;
    v.salt = std::move(salt);
    v.iterations = iterations;
    ScopedKey salted, clientKey;
    if (!SaltedPassword(password, v.salt, iterations, salted.k) ||
        !Hmac(salted.k.data(), kKeySize, "Client Key", clientKey.k) ||
        !Sha256(clientKey.k, v.storedKey) ||
        !Hmac(salted.k.data(), kKeySize, "Server Key", v.serverKey)) {
        return std::nullopt;
    }
    return v;
}

// Writes prefix, iterations:salt, '$', storedKey:serverKey, the layout ParseVerifier reads back.
std::string FormatVerifier(const Verifier& v) {
    return std::string(kVerifierPrefix) + std::to_string(v.iterations) + ":" +
           Base64Encode(v.salt.data(), v.salt.size()) + "$" +
           Base64Encode(v.storedKey.data(), v.storedKey.size()) + ":" +
           Base64Encode(v.serverKey.data(), v.serverKey.size());
}

std::optional<Verifier> ParseVerifier(std::string_view text) {
    if (!text.starts_with(kVerifierPrefix)) return std::nullopt;
    // The prefix ends in '$' itself and must go first, or the search below would stop there.
    // Base64 contains neither '$' nor ':', so the first match of each is the separator.
    text.remove_prefix(kVerifierPrefix.size());
    const size_t dollar = text.find('$');
    if (dollar == std::string_view::npos) return std::nullopt;
    const std::string_view head = text.substr(0, dollar);
    const std::string_view keys = text.substr(dollar + 1);
    const size_t c1 = head.find(':');
    const size_t c2 = keys.find(':');
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
    const auto iterations = ParseCount(head.substr(0, c1));
    auto salt = Base64Decode(head.substr(c1 + 1));
    const auto stored = DecodeKey(keys.substr(0, c2));
    const auto server = DecodeKey(keys.substr(c2 + 1));
    // The same iteration range as in MakeVerifier, so a stored text cannot bring in a count that
    // MakeVerifier would refuse.
    if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations || !salt ||
        salt->empty() || !stored || !server) {
        return std::nullopt;
    }
    return Verifier{std::move(*salt), *iterations, *stored, *server};
}

// ---------------------------------------------------------------------------------------------

Client::Client(std::string user, std::string password, std::string nonce,
               std::optional<std::vector<uint8_t>> binding, uint32_t minIterations)
    : user_(std::move(user)),
      password_(std::move(password)),
      nonce_(std::move(nonce)),
      binding_(std::move(binding)),
      minIterations_(minIterations) {
    if (nonce_.empty()) nonce_ = RandomNonce();
}

// Sent at the head of the first message and repeated inside "c=" of the last one, where the server
// compares the two. It depends on binding_ alone, so binding_ must not change in between.
std::string Client::Gs2Header() const {
    return binding_ ? std::string("p=") + kChannelBindingType + ",," : std::string("n,,");
}

Client::~Client() {
    Wipe(password_);
    Wipe(serverSignature_);
}

// Final calls this again to build the signed text, so it must return the same string each time.
std::string Client::FirstMessage() const {
    return Gs2Header() + "n=" + EncodeSaslName(user_) + ",r=" + nonce_;
}

// Checks the server's challenge, then derives the proof and the signature expected from the
// server. Good for one use, because the password is wiped on the way; a challenge refused by the
// checks leaves the password in place.
Step Client::Final(std::string_view serverFirst) {
    const auto attrs = SplitAttributes(serverFirst);
    if (!attrs || attrs->size() < 3 || (*attrs)[0].name != 'r' || (*attrs)[1].name != 's' ||
        (*attrs)[2].name != 'i') {
        return {Error::Syntax, {}};
    }
    const std::string_view nonce = (*attrs)[0].value;
    // The server must extend our nonce, not just echo it: for "abc", "abcXY" passes and "abc" does
    // not. This ties the challenge to this exchange.
    if (!ValidNonce(nonce) || nonce.size() <= nonce_.size() || !nonce.starts_with(nonce_)) {
        return {Error::NonceMismatch, {}};
    }
    const auto salt = Base64Decode((*attrs)[1].value);
    const auto iterations = ParseCount((*attrs)[2].value);
    if (!salt || salt->empty()) return {Error::Syntax, {}};
    // The higher of the two minimums applies; the maximum bounds the PBKDF2 work a server can
    // demand.
    if (!iterations || *iterations < std::max(kMinIterations, minIterations_) ||
        *iterations > kMaxIterations) {
        return {Error::Iterations, {}};
    }

    std::string cbind = Gs2Header();
    if (binding_) cbind.append(binding_->begin(), binding_->end());
    const std::string withoutProof =
        "c=" + Base64Encode(reinterpret_cast<const uint8_t*>(cbind.data()), cbind.size()) +
        ",r=" + std::string(nonce);
    // Client-first without its gs2 header, server-first and client-final without proof, joined by
    // commas. Server::Final builds the same string; one differing byte makes proof and signature
    // fail.
    authMessage_ = FirstMessage().substr(Gs2Header().size()) + "," + std::string(serverFirst) +
                   "," + withoutProof;

    ScopedKey salted, clientKey, storedKey, clientSignature, serverKey, proof;
    const bool ok = SaltedPassword(password_, *salt, *iterations, salted.k) &&
                    Hmac(salted.k.data(), kKeySize, "Client Key", clientKey.k) &&
                    Sha256(clientKey.k, storedKey.k) &&
                    Hmac(storedKey.k.data(), kKeySize, authMessage_, clientSignature.k) &&
                    Hmac(salted.k.data(), kKeySize, "Server Key", serverKey.k) &&
                    Hmac(serverKey.k.data(), kKeySize, authMessage_, serverSignature_);
    // Done before looking at ok, so the password goes even when a crypto step failed.
    Wipe(password_);
    if (!ok) return {Error::Crypto, {}};
    // The server can compute the signature from its stored key and XOR it away again, which gives
    // it the client key to hash and compare.
    for (size_t i = 0; i < kKeySize; ++i) proof.k[i] = clientKey.k[i] ^ clientSignature.k[i];
    return {Error::None, withoutProof + ",p=" + Base64Encode(proof.k.data(), kKeySize)};
}

// Proves the server holds the verifier, so a login counts as complete only after this returns
// None. authMessage_ is empty until Final has accepted a challenge, and then no signature can
// match.
Error Client::VerifyServerFinal(std::string_view serverFinal) const {
    const auto attrs = SplitAttributes(serverFinal);
    if (!attrs || attrs->empty()) return Error::Syntax;
    if ((*attrs)[0].name == 'e') return Error::ServerSignature;
    if ((*attrs)[0].name != 'v') return Error::Syntax;
    const auto signature = DecodeKey((*attrs)[0].value);
    if (!signature || authMessage_.empty()) return Error::ServerSignature;
    return SameKey(*signature, serverSignature_) ? Error::None : Error::ServerSignature;
}

// ---------------------------------------------------------------------------------------------

Server::Server(VerifierLookup lookup, std::vector<uint8_t> fakeSecret, uint32_t fakeIterations,
               std::string nonce)
    : lookup_(std::move(lookup)),
      fakeSecret_(std::move(fakeSecret)),
      fakeIterations_(fakeIterations),
      nonce_(std::move(nonce)) {
    if (nonce_.empty()) nonce_ = RandomNonce();
}

Server::~Server() {
    Wipe(verifier_.storedKey);
    Wipe(verifier_.serverKey);
    Wipe(fakeSecret_.data(), fakeSecret_.size());
}

// Must be called before First, which decides there whether the client's binding choice is
// acceptable. allowUnbound still lets "n" clients in, but not "y".
void Server::SetChannelBinding(std::vector<uint8_t> binding, bool allowUnbound) {
    binding_ = std::move(binding);
    allowUnbound_ = allowUnbound;
}

Step Server::First(std::string_view clientFirst) {
    if (started_) return {Error::Syntax, {}};
    // Set before anything is parsed, so a refused first message cannot be followed by another on
    // the same object.
    started_ = true;
    // gs2 header, no authorisation identity: "p=tls-server-end-point" (bound to our
    // certificate), "n" (no binding) or "y" (the client could bind but thinks we cannot).
    const std::string plus = std::string("p=") + kChannelBindingType + ",,";
    if (clientFirst.starts_with(plus)) {
        if (!binding_) return {Error::ChannelBinding, {}};
        gs2Header_ = plus;
    } else if (clientFirst.starts_with("n,,") || clientFirst.starts_with("y,,")) {
        // "y" to a server that binds means someone hid our binding from the client.
        if (binding_ && (!allowUnbound_ || clientFirst[0] == 'y')) {
            return {Error::ChannelBinding, {}};
        }
        gs2Header_ = std::string(clientFirst.substr(0, 3));
    } else {
        return {Error::Syntax, {}};
    }
    // Kept as a member because Final signs it, and because the attributes split from it are views
    // into it.
    clientFirstBare_ = std::string(clientFirst.substr(gs2Header_.size()));
    const auto attrs = SplitAttributes(clientFirstBare_);
    if (!attrs || attrs->size() < 2 || (*attrs)[0].name != 'n' || (*attrs)[1].name != 'r') {
        return {Error::Syntax, {}};
    }
    const auto user = DecodeSaslName((*attrs)[0].value);
    const std::string_view clientNonce = (*attrs)[1].value;
    // The joined nonce must stay within the limit the client's ValidNonce applies: 240 characters
    // from the client plus our 24 make 264 and are refused.
    if (!user || !ValidNonce(clientNonce) || clientNonce.size() + nonce_.size() > kMaxNonce ||
        nonce_.empty()) {
        return {Error::Syntax, {}};
    }
    user_ = *user;

    std::optional<Verifier> found;
    // A name that fails the check never reaches the lookup and goes on as an unknown user, with a
    // challenge like any other.
    if (ValidUserName(user_) && lookup_) found = lookup_(user_);
    known_ = found.has_value();
    if (known_) {
        verifier_ = std::move(*found);
    } else {
        // A salt that depends only on the name and our secret: an unknown user looks like a
        // known one, and stays looking the same on every try.
        Key fake{};
        if (!Hmac(fakeSecret_.data(), fakeSecret_.size(), "salt:" + user_, fake)) {
            return {Error::Crypto, {}};
        }
        verifier_ = Verifier{};
        verifier_.salt.assign(fake.begin(), fake.begin() + kSaltSize);
        // The made-up challenge resembles a real one only if this equals the count in the real
        // verifiers.
        verifier_.iterations = fakeIterations_;
    }
    // Stored exactly as sent, since it is part of the signed text; being non-empty also tells
    // Final that First succeeded.
    serverFirst_ = "r=" + std::string(clientNonce) + nonce_ +
                   ",s=" + Base64Encode(verifier_.salt.data(), verifier_.salt.size()) +
                   ",i=" + std::to_string(verifier_.iterations);
    return {Error::None, serverFirst_};
}

// Checks binding, nonce and proof in that order, and returns the server's signature only for a
// known user with a matching proof.
Step Server::Final(std::string_view clientFinal) {
    if (serverFirst_.empty()) return {Error::Syntax, {}};
    // The proof comes last and does not cover itself, so the text before it is what gets signed.
    const size_t proofAt = clientFinal.rfind(",p=");
    if (proofAt == std::string_view::npos) return {Error::Syntax, {}};
    const std::string_view withoutProof = clientFinal.substr(0, proofAt);
    const auto attrs = SplitAttributes(withoutProof);
    if (!attrs || attrs->size() < 2 || (*attrs)[0].name != 'c' || (*attrs)[1].name != 'r') {
        return {Error::Syntax, {}};
    }
    const auto binding = Base64Decode((*attrs)[0].value);
    if (!binding) return {Error::Syntax, {}};
    std::string expected = gs2Header_;
    if (Bound()) expected.append(binding_->begin(), binding_->end());
    if (binding->size() != expected.size() ||
        !crypto::EqualConstantTime(
            binding->data(), reinterpret_cast<const uint8_t*>(expected.data()), expected.size())) {
        // The header part is the client's own; a differing certificate hash is a relay.
        return {Bound() && std::string(binding->begin(), binding->end()).starts_with(gs2Header_)
                    ? Error::ChannelBinding
                    : Error::Syntax,
                {}};
    }
    // Cuts the joined nonce out of "r=<nonce>,s=...": with "r=abXY,s=" the comma is at 6, so 4
    // characters from offset 2 give "abXY".
    if ((*attrs)[1].value != std::string_view(serverFirst_).substr(2, serverFirst_.find(',') - 2)) {
        return {Error::NonceMismatch, {}};
    }
    const auto proof = DecodeKey(clientFinal.substr(proofAt + 3));
    if (!proof) return {Error::Syntax, {}};

    const std::string authMessage =
        clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
    ScopedKey clientSignature, clientKey, storedKey, serverSignature;
    if (!Hmac(verifier_.storedKey.data(), kKeySize, authMessage, clientSignature.k)) {
        return {Error::Crypto, {}};
    }
    // Undoes the client's XOR. With the right password this yields the client key, whose hash is
    // the stored key.
    for (size_t i = 0; i < kKeySize; ++i) clientKey.k[i] = (*proof)[i] ^ clientSignature.k[i];
    if (!Sha256(clientKey.k, storedKey.k)) return {Error::Crypto, {}};
    // Compare first, then look at known_: the work is the same for unknown users.
    const bool match = SameKey(storedKey.k, verifier_.storedKey);
    // One answer for a wrong password and an unknown name, so the reply does not tell which names
    // exist.
    if (!match || !known_) return {Error::AuthFailed, {}};
    if (!Hmac(verifier_.serverKey.data(), kKeySize, authMessage, serverSignature.k)) {
        return {Error::Crypto, {}};
    }
    // Computed from the server key, which the client derives from the password on its own and
    // compares in VerifyServerFinal.
    return {Error::None, "v=" + Base64Encode(serverSignature.k.data(), kKeySize)};
}

}  // namespace kes::scram
