// TLS of the DVR link: the daemon's identity (a key and a self-signed certificate), the
// fingerprint by which a client pins it, and the channel binding that ties a SCRAM login to
// the certificate the client saw (tls-server-end-point, RFC 5929). Toolkit-free; OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace kes::tls {

// A certificate and its private key, both PEM.
struct Identity {
    std::string certificatePem;
    std::string keyPem;
};

// A new P-256 key and a self-signed certificate for it (signed with SHA-256, valid for many
// years: the client trusts it by its pin, not by its dates). nullopt when OpenSSL fails.
std::optional<Identity> MakeSelfSignedIdentity(const std::string& commonName);

// "SHA256:" and the unpadded base64 of the SHA-256 of the certificate's DER form, as SSH
// prints keys. Empty when the certificate cannot be read.
std::string Fingerprint(X509* certificate);
std::string FingerprintOfPem(const std::string& certificatePem);

// The same fingerprint written another way: padding and surrounding blanks dropped. A text
// that is not "SHA256:<base64 of 32 bytes>" gives an empty string.
std::string NormaliseFingerprint(const std::string& text);

// The tls-server-end-point binding data: the certificate hashed with the digest of its
// signature (SHA-256 in place of MD5 and SHA-1). nullopt when the signature names no single
// digest (Ed25519, say): such a certificate cannot bind a login.
std::optional<std::vector<uint8_t>> ServerEndPointBinding(X509* certificate);
std::optional<std::vector<uint8_t>> ServerEndPointBindingOfPem(const std::string& certificatePem);

}  // namespace kes::tls
