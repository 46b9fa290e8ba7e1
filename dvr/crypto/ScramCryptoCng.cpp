// Windows' own crypto (CNG, bcrypt.dll): nothing to ship beside the program.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "dvr/crypto/ScramCrypto.h"

namespace kes::scram::crypto {
namespace {

// The algorithm providers are opened once and kept: opening one is the costly part.
class Provider {
  public:
    // A failed open leaves the handle null, which Hash and Pbkdf2Sha256 check before use.
    explicit Provider(ULONG flags) {
        if (!BCRYPT_SUCCESS(
                BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
            handle_ = nullptr;
        }
    }
    ~Provider() {
        if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// The function-local static is opened on the first call, once even when threads race for it, and
// closed at program exit.
BCRYPT_ALG_HANDLE Sha256Provider() {
    static const Provider provider(0);
    return provider.Get();
}

// HMAC needs a provider of its own: CNG derives PBKDF2 keys, and takes a key in BCryptCreateHash,
// with one opened for HMAC.
BCRYPT_ALG_HANDLE HmacProvider() {
    static const Provider provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return provider.Get();
}

// One hash (or HMAC when a key is given) over one run of bytes.
bool Hash(BCRYPT_ALG_HANDLE algorithm, const uint8_t* key, size_t keyLength, const uint8_t* data,
          size_t length, uint8_t* out) {
    // CNG takes 32-bit lengths while size_t may have 64 bits: a length of 0x100000005 would be cut
    // to 5 and the wrong bytes hashed without an error.
    if (algorithm == nullptr || keyLength > ULONG_MAX || length > ULONG_MAX) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no buffer given (nullptr, 0) CNG allocates the hash object itself. BCryptDestroyHash
    // frees it, so that call runs whether or not the hashing worked.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<uint8_t*>(key),
                                         static_cast<ULONG>(keyLength), 0))) {
        return false;
    }
    const bool ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<uint8_t*>(data),
                                                  static_cast<ULONG>(length), 0)) &&
                    BCRYPT_SUCCESS(BCryptFinishHash(hash, out, static_cast<ULONG>(kDigestSize), 0));
    BCryptDestroyHash(hash);
    return ok;
}

}  // namespace

bool Sha256(const uint8_t* data, size_t length, uint8_t* out) {
    return Hash(Sha256Provider(), nullptr, 0, data, length, out);
}

bool HmacSha256(const uint8_t* key, size_t keyLength, std::string_view data, uint8_t* out) {
    // An empty HMAC key still needs a valid pointer.
    static const uint8_t kNoKey = 0;
    return Hash(HmacProvider(), keyLength ? key : &kNoKey, keyLength,
                reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
}

bool Pbkdf2Sha256(std::string_view password, const uint8_t* salt, size_t saltLength,
                  uint32_t iterations, uint8_t* out) {
    // Stands in for an empty password or salt, whose data pointer may be null; the length passed
    // stays 0.
    static const uint8_t kEmpty = 0;
    if (HmacProvider() == nullptr || password.size() > ULONG_MAX || saltLength > ULONG_MAX) {
        return false;
    }
    return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(
        HmacProvider(),
        password.empty() ? const_cast<uint8_t*>(&kEmpty)
                         : reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
        static_cast<ULONG>(password.size()),
        saltLength ? const_cast<uint8_t*>(salt) : const_cast<uint8_t*>(&kEmpty),
        static_cast<ULONG>(saltLength), iterations, out, static_cast<ULONG>(kDigestSize), 0));
}

// A null algorithm handle is allowed here because of BCRYPT_USE_SYSTEM_PREFERRED_RNG, so no
// provider has to be opened.
bool RandomBytes(uint8_t* out, size_t length) {
    return length <= ULONG_MAX &&
           BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(length),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void Cleanse(void* data, size_t length) {
    if (length > 0) SecureZeroMemory(data, length);
}

bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t length) {
    // Collects the differing bits of each pair with OR and has no early exit, so the number of
    // steps depends on length alone. 0x41 against 0x43 leaves 0x02, which no later pair can clear.
    // Zero length counts as equal.
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace kes::scram::crypto
