/*
 * Loads the daemon's certificate and key into the configuration, making the pair first when
 * neither file exists. New files are written and then read back like old ones, so both cases pass
 * the same checks. The caller sets the two file paths beforehand; error must not be null, while
 * made may be.
 */
#include "dvrd/DaemonIdentity.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dvr/Tls.h"
#include "dvrd/platform/NewFile.h"

namespace kes::dvrd {
namespace {

bool ReadAll(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    // Inserting an empty buffer sets the stream's failbit, so an empty file counts as unreadable.
    if (!in || !(all << in.rdbuf())) return false;
    *text = all.str();
    return true;
}

}  // namespace

bool LoadOrMakeIdentity(DvrConfig& config, std::string* error, bool* made) {
    if (made) *made = false;
    const std::string& certFile = config.tlsCertificateFile;
    const std::string& keyFile = config.tlsKeyFile;
    std::error_code ec;
    // With ec given, exists returns false instead of throwing when a path cannot be examined.
    const bool haveCert = std::filesystem::exists(certFile, ec);
    const bool haveKey = std::filesystem::exists(keyFile, ec);
    if (haveCert != haveKey) {
        *error = "Only one of the TLS files exists (" + (haveCert ? certFile : keyFile) +
                 "; missing " + (haveCert ? keyFile : certFile) +
                 "): restore the other, or remove both to make a new key (clients will then "
                 "refuse the DVR until its new fingerprint is accepted)";
        return false;
    }
    if (!haveCert) {
        auto identity = tls::MakeSelfSignedIdentity("kestrune-dvrd");
        if (!identity) {
            *error = "Cannot make a TLS key and certificate (crypto library failure)";
            return false;
        }
        // If the key is written but the certificate is not, the next start finds one file of the
        // two and stops at the check above.
        if (!WriteNewFile(keyFile, identity->keyPem, FileReaders::kOwnerOnly, error) ||
            !WriteNewFile(certFile, identity->certificatePem, FileReaders::kEveryone, error)) {
            return false;
        }
        if (made) *made = true;
    }
    if (!ReadAll(certFile, &config.tlsCertificatePem) || !ReadAll(keyFile, &config.tlsKeyPem)) {
        *error = "Cannot read the TLS files " + certFile + " and " + keyFile +
                 ": check their permissions";
        return false;
    }
    if (tls::FingerprintOfPem(config.tlsCertificatePem).empty()) {
        *error = certFile + " holds no PEM certificate";
        return false;
    }
    return true;
}

}  // namespace kes::dvrd
