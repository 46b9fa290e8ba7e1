/*
 * Makes a self-signed certificate with its key, and reduces a certificate to two short values: a
 * printable SHA-256 fingerprint and the hash that binds a login to it. Both come from Digest,
 * which hashes the certificate's DER form; the PEM variants parse the text first and then take the
 * same path. NormaliseFingerprint brings other text to the spelling Fingerprint gives, so that the
 * two can be compared as strings. Failures come back as an empty string or nullopt.
 */
#include "dvr/Tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "dvr/Scram.h"

namespace kes::tls {
namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";
// 946,080,000 seconds, which still fits where long has 32 bits (at most 2,147,483,647), as on
// Windows.
constexpr long kValidSeconds = 30L * 365 * 24 * 3600;

// One deleter for three OpenSSL types: overload resolution picks the matching free function, so
// early returns below release what they hold.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The BIO keeps ownership of the bytes that data points to, so they are copied out before it is
// freed.
std::string ReadBio(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Owned<X509> ParsePem(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::optional<std::vector<uint8_t>> Digest(X509* certificate, const EVP_MD* md) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (certificate == nullptr || md == nullptr ||
        X509_digest(certificate, md, out.data(), &length) != 1) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string StripPadding(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

}  // namespace

std::optional<Identity> MakeSelfSignedIdentity(const std::string& commonName) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    if (!key || !cert) return std::nullopt;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet =
        bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The steps stop at the first failure. Version 2 is how X.509 encodes v3. The start lies an
    // hour back, so a clock up to an hour slow still finds the certificate valid. Signing comes
    // last because the signature covers the fields set before it; X509_sign returns the
    // signature's length, hence > 0.
    const bool ok =
        serialSet && X509_set_version(cert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return std::nullopt;
    Owned<BIO> certBio(BIO_new(BIO_s_mem()));
    Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return std::nullopt;
    }
    return Identity{ReadBio(certBio.get()), ReadBio(keyBio.get())};
}

std::string Fingerprint(X509* certificate) {
    const auto hash = Digest(certificate, EVP_sha256());
    if (!hash) return {};
    return std::string(kFingerprintPrefix) +
           StripPadding(scram::Base64Encode(hash->data(), hash->size()));
}

std::string FingerprintOfPem(const std::string& certificatePem) {
    const auto cert = ParsePem(certificatePem);
    return cert ? Fingerprint(cert.get()) : std::string();
}

std::string NormaliseFingerprint(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    std::string t = text.substr(first, last - first + 1);
    // The prefix matches in either case and is rewritten in capitals; the base64 body keeps its
    // case, which carries data.
    if (t.size() < kFingerprintPrefix.size() ||
        !std::equal(
            kFingerprintPrefix.begin(), kFingerprintPrefix.end(), t.begin(),
            [](char a, char b) { return a == std::toupper(static_cast<unsigned char>(b)); })) {
        return {};
    }
    std::string body = StripPadding(t.substr(kFingerprintPrefix.size()));
    // 32 bytes make 43 characters without padding; 43 % 4 is 3, so one '=' is put back for the
    // strict decoder.
    std::string padded = body;
    while (padded.size() % 4 != 0) padded += '=';
    const auto raw = scram::Base64Decode(padded);
    if (!raw || raw->size() != 32) return {};
    return std::string(kFingerprintPrefix) + body;
}

std::optional<std::vector<uint8_t>> ServerEndPointBinding(X509* certificate) {
    int mdNid = NID_undef;
    if (certificate == nullptr ||
        X509_get_signature_info(certificate, &mdNid, nullptr, nullptr, nullptr) != 1 ||
        mdNid == NID_undef) {
        return std::nullopt;
    }
    // A SHA-384 signature gives 48 bytes of binding data, a SHA-1 one falls back to SHA-256 and
    // gives 32. A digest the library does not know gives a null md, which Digest answers with
    // nullopt.
    const EVP_MD* md =
        (mdNid == NID_md5 || mdNid == NID_sha1) ? EVP_sha256() : EVP_get_digestbynid(mdNid);
    return Digest(certificate, md);
}

std::optional<std::vector<uint8_t>> ServerEndPointBindingOfPem(const std::string& certificatePem) {
    const auto cert = ParsePem(certificatePem);
    return cert ? ServerEndPointBinding(cert.get()) : std::nullopt;
}

}  // namespace kes::tls
