// The primitives the SCRAM login is made of: SHA-256, HMAC-SHA-256, PBKDF2-HMAC-SHA-256,
// random bytes, wiping and a comparison that takes the same time for every input. Each crypto
// library has a file of its own (OpenSSL; Windows' CNG); the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kes::scram::crypto {

constexpr size_t kDigestSize = 32;

// Each writes kDigestSize bytes to `out`; false when the library fails.
bool Sha256(const uint8_t* data, size_t length, uint8_t* out);
bool HmacSha256(const uint8_t* key, size_t keyLength, std::string_view data, uint8_t* out);
bool Pbkdf2Sha256(std::string_view password, const uint8_t* salt, size_t saltLength,
                  uint32_t iterations, uint8_t* out);

// Bytes from the system's secure generator; false when it fails.
bool RandomBytes(uint8_t* out, size_t length);

// Overwrites the bytes in a way the compiler keeps.
void Cleanse(void* data, size_t length);

// Whether the two runs of bytes are equal, in time that does not depend on where they differ.
bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t length);

}  // namespace kes::scram::crypto
