/*
 * Implements the SCRAM primitives with OpenSSL's one-shot calls and turns the library's own result
 * values into a bool. Functions that pass a length as int first check it against INT_MAX, since a
 * larger size_t would change its value in the cast. No state is kept here between calls.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

#include "dvr/crypto/ScramCrypto.h"

namespace kes::scram::crypto {

bool Sha256(const uint8_t* data, size_t length, uint8_t* out) {
    return SHA256(data, length, out) != nullptr;
}

bool HmacSha256(const uint8_t* key, size_t keyLength, std::string_view data, uint8_t* out) {
    unsigned int length = 0;
    return keyLength <= INT_MAX &&
           HMAC(EVP_sha256(), key, static_cast<int>(keyLength),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                &length) != nullptr &&
           length == kDigestSize;
}

bool Pbkdf2Sha256(std::string_view password, const uint8_t* salt, size_t saltLength,
                  uint32_t iterations, uint8_t* out) {
    // The iteration count is checked too: as an int, 3,000,000,000 would turn negative.
    return password.size() <= INT_MAX && saltLength <= INT_MAX && iterations <= INT_MAX &&
           PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltLength), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(kDigestSize), out) == 1;
}

// RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
bool RandomBytes(uint8_t* out, size_t length) {
    return length <= INT_MAX && RAND_bytes(out, static_cast<int>(length)) == 1;
}

void Cleanse(void* data, size_t length) {
    if (length > 0) OPENSSL_cleanse(data, length);
}

bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t length) {
    return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace kes::scram::crypto
