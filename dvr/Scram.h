// SCRAM-SHA-256 login (RFC 5802, RFC 7677): the client proves it knows the password and the
// DVR proves it knows the verifier, while neither the password nor anything that replays as it
// crosses the wire. The DVR keeps only verifiers (salt, iteration count, StoredKey, ServerKey).
//
// Names and passwords are taken as UTF-8 bytes as they stand (no SASLprep). Over TLS the login
// is SCRAM-SHA-256-PLUS with tls-server-end-point channel binding: the proof covers the
// certificate the client saw, so a relay that shows its own certificate cannot pass it on.
// Keys, proofs and salted passwords are wiped from memory when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::scram {

// Iterations of a new verifier (today's common advice for PBKDF2-SHA256). Only the client pays
// them, once per login; they are what a captured proof costs to search offline.
constexpr uint32_t kDefaultIterations = 600000;
// What a verifier may have: at least RFC 7677's minimum, and not so many that a hostile DVR
// can stall a client for long.
constexpr uint32_t kMinIterations = 4096;
constexpr uint32_t kMaxIterations = 1000000;
// The least a client accepts from a DVR unless told otherwise: what adduser has written since
// the first release (100,000; 600,000 now). A rogue DVR that asks for fewer would get a proof
// that is cheaper to crack offline.
constexpr uint32_t kClientMinIterations = 100000;
// The channel binding type of the -PLUS login.
inline constexpr const char* kChannelBindingType = "tls-server-end-point";
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// Longest user name a DVR accepts.
constexpr size_t kMaxUserName = 64;

using Key = std::array<uint8_t, kKeySize>;

struct Verifier {
    std::vector<uint8_t> salt;
    uint32_t iterations = 0;
    Key storedKey{};
    Key serverKey{};
};

// Derives the verifier of a password; a fresh random salt when `salt` is empty. nullopt when
// the iteration count is outside kMinIterations..kMaxIterations or the crypto library fails.
std::optional<Verifier> MakeVerifier(std::string_view password,
                                     uint32_t iterations = kDefaultIterations,
                                     std::vector<uint8_t> salt = {});
// The stored form "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64 fields).
std::string FormatVerifier(const Verifier& verifier);
std::optional<Verifier> ParseVerifier(std::string_view text);

// A user name a DVR accepts: 1..kMaxUserName bytes of well-formed UTF-8, no control characters.
bool ValidUserName(std::string_view user);

// Overwrites a secret's bytes (in a way the compiler keeps) and empties it.
void Wipe(std::string& secret);

std::string Base64Encode(const uint8_t* data, size_t length);
// Strict: padding required, no whitespace; nullopt on anything else.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

enum class Error {
    None,
    Syntax,           // a message that is not SCRAM, or uses what we do not offer
    NonceMismatch,    // the nonce does not continue ours
    Iterations,       // iteration count outside what a client accepts
    AuthFailed,       // wrong proof or unknown user: one answer for both
    ServerSignature,  // the DVR does not know the verifier
    ChannelBinding,   // the client saw another certificate than ours: a relay, or a login
                      // without binding where one is required
    Crypto,           // the crypto library failed
};

struct Step {
    Error error = Error::None;
    std::string message;  // the next message to send when error is None
    bool Ok() const { return error == Error::None; }
};

class Client {
  public:
    // A random nonce when `nonce` is empty (tests give one). With `binding` (the
    // tls-server-end-point data of the certificate the DVR showed) the login is -PLUS.
    // Challenges below `minIterations` are refused.
    Client(std::string user, std::string password, std::string nonce = {},
           std::optional<std::vector<uint8_t>> binding = std::nullopt,
           uint32_t minIterations = kClientMinIterations);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Binds the login to the certificate the DVR showed (tls-server-end-point data); before
    // FirstMessage.
    void SetChannelBinding(std::vector<uint8_t> binding) { binding_ = std::move(binding); }

    std::string FirstMessage() const;
    // Answers the server-first-message with the client-final-message. The password is wiped
    // once it has been used.
    Step Final(std::string_view serverFirst);
    // Checks the server-final-message: None, or ServerSignature / Syntax.
    Error VerifyServerFinal(std::string_view serverFinal) const;

  private:
    std::string Gs2Header() const;

    std::string user_;
    std::string password_;
    std::string nonce_;
    std::optional<std::vector<uint8_t>> binding_;
    uint32_t minIterations_;
    std::string authMessage_;
    Key serverSignature_{};
};

// Finds the verifier of a user; nullopt for an unknown one.
using VerifierLookup = std::function<std::optional<Verifier>(const std::string& user)>;

class Server {
  public:
    // An unknown user gets a made-up salt keyed by fakeSecret, so that repeated tries for one
    // name see the same salt, and fakeIterations (best: the count most users have), so that
    // the challenge tells nothing about whether the name exists. A random nonce when `nonce`
    // is empty.
    Server(VerifierLookup lookup, std::vector<uint8_t> fakeSecret,
           uint32_t fakeIterations = kDefaultIterations, std::string nonce = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The tls-server-end-point data of our certificate: logins bound to it are taken, and
    // logins without binding only when `allowUnbound`. Without this call (no TLS) only logins
    // without binding are taken.
    void SetChannelBinding(std::vector<uint8_t> binding, bool allowUnbound);

    // Answers the client-first-message with the server-first-message.
    Step First(std::string_view clientFirst);
    // Answers the client-final-message with the server-final-message; AuthFailed for a wrong
    // password and for an unknown user alike.
    Step Final(std::string_view clientFinal);
    // The user name from the client-first-message.
    const std::string& User() const { return user_; }
    // Whether the login is bound to our certificate (-PLUS).
    bool Bound() const { return gs2Header_.starts_with("p="); }

  private:
    VerifierLookup lookup_;
    std::vector<uint8_t> fakeSecret_;
    uint32_t fakeIterations_;
    std::string nonce_;
    std::string user_;
    std::string gs2Header_;
    std::optional<std::vector<uint8_t>> binding_;
    bool allowUnbound_ = true;
    std::string clientFirstBare_;
    std::string serverFirst_;
    Verifier verifier_;
    bool known_ = false;
    bool started_ = false;
};

}  // namespace kes::scram
