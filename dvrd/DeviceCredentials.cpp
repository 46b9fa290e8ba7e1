/*
 * Makes and verifies credentials with one derived key: Issue draws a nonce and tags it, and Check
 * recomputes the tag from the presented nonce. Both go through Tag, so they hash the same bytes.
 * When the constructor cannot derive the key, ready_ stays false and Tag gives nullopt, so Issue
 * returns an empty text and Check accepts nothing.
 */
#include "dvrd/DeviceCredentials.h"

#include "dvr/crypto/ScramCrypto.h"

namespace kes::dvrd {
namespace {

constexpr std::string_view kPrefix = "kd1.";
constexpr size_t kNonceBytes = 16;
constexpr std::string_view kKeyLabel = "kestrune device credentials v1";

std::string Hex(const uint8_t* bytes, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// An empty text passes, so the caller has to check the length itself.
bool IsLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

DeviceCredentials::DeviceCredentials(std::string_view secret) {
    ready_ = scram::crypto::HmacSha256(reinterpret_cast<const uint8_t*>(secret.data()),
                                       secret.size(), kKeyLabel, key_.data());
}

DeviceCredentials::~DeviceCredentials() { scram::crypto::Cleanse(key_.data(), key_.size()); }

std::optional<std::string> DeviceCredentials::Tag(const std::string& user,
                                                  std::string_view nonceHex) const {
    // Without this the tag would be made with a key that was never derived.
    if (!ready_) return std::nullopt;
    // A user name holds no control characters, so '\n' cannot be forged into it.
    const std::string data = user + '\n' + std::string(nonceHex);
    uint8_t tag[scram::crypto::kDigestSize];
    if (!scram::crypto::HmacSha256(key_.data(), key_.size(), data, tag)) return std::nullopt;
    return Hex(tag, sizeof tag);
}

std::string DeviceCredentials::Issue(const std::string& user) const {
    uint8_t nonce[kNonceBytes];
    if (!scram::crypto::RandomBytes(nonce, sizeof nonce)) return {};
    const std::string id = Hex(nonce, sizeof nonce);
    const auto tag = Tag(user, id);
    if (!tag) return {};
    return std::string(kPrefix) + id + "." + *tag;
}

std::optional<std::string> DeviceCredentials::Check(const std::string& user,
                                                    std::string_view credential) const {
    // A well-formed credential has 4 + 32 + 1 + 64 = 101 characters, within kMaxText.
    if (credential.size() > kMaxText || !credential.starts_with(kPrefix)) return std::nullopt;
    credential.remove_prefix(kPrefix.size());
    const size_t dot = credential.find('.');
    // A missing dot gives npos, which differs from 32 too, so the substr calls below stay in
    // range.
    if (dot != kNonceBytes * 2) return std::nullopt;
    const std::string_view id = credential.substr(0, dot);
    const std::string_view tag = credential.substr(dot + 1);
    if (tag.size() != scram::crypto::kDigestSize * 2 || !IsLowerHex(id) || !IsLowerHex(tag)) {
        return std::nullopt;
    }
    const auto expected = Tag(user, id);
    // The comparison reads tag.size() bytes of both texts, which is why the tag's length is
    // settled before it.
    if (!expected || !scram::crypto::EqualConstantTime(
                         reinterpret_cast<const uint8_t*>(expected->data()),
                         reinterpret_cast<const uint8_t*>(tag.data()), tag.size())) {
        return std::nullopt;
    }
    return std::string(id);
}

}  // namespace kes::dvrd
