#include "dvrd/DaemonIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dvr/Tls.h"

namespace kes::dvrd {
namespace {

bool ReadAll(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (!in || !(all << in.rdbuf())) return false;
    *text = all.str();
    return true;
}

// A new file in one step, with `mode` from the start.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (ok && ::link(temp.c_str(), path.c_str()) == 0) {  // never over a file that appeared
        unlink(temp.c_str());
        return true;
    }
    *error = "Cannot write " + path + ": " + std::strerror(errno) + ". Check that its folder is " +
             "writable, or name other files under [tls]";
    if (fd >= 0) unlink(temp.c_str());
    return false;
}

}  // namespace

bool LoadOrMakeIdentity(DvrConfig& config, std::string* error, bool* made) {
    if (made) *made = false;
    const std::string& certFile = config.tlsCertificateFile;
    const std::string& keyFile = config.tlsKeyFile;
    std::error_code ec;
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
        if (!WriteNew(keyFile, identity->keyPem, 0600, error) ||
            !WriteNew(certFile, identity->certificatePem, 0644, error)) {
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

std::optional<std::string> ExposedKeyProblem(const std::string& keyFile) {
    struct stat st {};
    if (::stat(keyFile.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "The TLS key " + keyFile + " (mode " + mode +
           ") may be read or changed by its group or by others, who could then pose as this "
           "DVR; refusing to start. Fix it with: chmod 600 " +
           keyFile +
           " (and if someone may have read it, remove both TLS files so that a new key is made; "
           "clients must then accept its new fingerprint)";
}

}  // namespace kes::dvrd
