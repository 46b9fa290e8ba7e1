// The TLS files on POSIX: the key with mode 0600 from the start, and the mode check that
// refuses a key its group or others may read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "dvrd/DaemonIdentity.h"
#include "dvrd/platform/NewFile.h"

namespace kes::dvrd {

// Writes a temporary file beside the target, then gives it the final name with link, which fails
// if that name exists, where rename would replace it.
bool WriteNewFile(const std::string& path, const std::string& text, FileReaders readers,
                  std::string* error) {
    // mkstemp creates the file for its owner alone, and fchmod sets the exact mode whatever the
    // umask, before any text is written.
    const mode_t mode = readers == FileReaders::kOwnerOnly ? 0600 : 0644;
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        // A write may take only part of the text; at moves on by what was taken.
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failure.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (ok && ::link(temp.c_str(), path.c_str()) == 0) {  // never over a file that appeared
        // The file has two names at this point; dropping the temporary one leaves just path.
        unlink(temp.c_str());
        return true;
    }
    *error = "Cannot write " + path + ": " + std::strerror(errno) + ". Check that its folder is " +
             "writable, or name other files under [tls]";
    if (fd >= 0) unlink(temp.c_str());
    return false;
}

std::optional<std::string> ExposedKeyProblem(const std::string& keyFile) {
    struct stat st {};
    if (::stat(keyFile.c_str(), &st) != 0) return std::nullopt;
    // Execute bits do not count: 0640 is refused for its group read bit, while 0600 and 0700 pass.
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
