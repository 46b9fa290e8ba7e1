// The configuration file on POSIX: read without blocking on a planted pipe, replaced in one
// step keeping its owner and mode, and its mode checked for readers other than its owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvrd/DvrConfig.h"

namespace kes::dvrd {

bool ReadConfigText(const std::string& path, std::string* text, bool* exists, std::string* error) {
    *exists = false;
    text->clear();
    // Without blocking: a pipe put in the file's place would hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        if (errno == EACCES || errno == EPERM) {
            *error = "Permission denied reading " + path +
                     ": make it readable by the user the daemon runs as (chown or chmod)";
        } else {
            *error = "Cannot read " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "Cannot read " + path + ": it is not a regular file";
        return false;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "Cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    *exists = true;
    return true;
}

bool WriteConfigText(const std::string& path, const std::string& text, std::string* error) {
    // Edit what a symbolic link points to, not the link.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) {
            *error = path + " is a symbolic link to a file that cannot be reached (" +
                     std::strerror(errno) + "): mend the link or give the file's own path";
            return false;
        }
        target = resolved;
    }
    bool existing = false;
    if (::stat(target.c_str(), &st) == 0) {
        existing = true;
        if (const auto problem = HardLinkProblem(target)) {
            *error = *problem;
            return false;
        }
    } else if (errno != ENOENT) {
        *error = "Cannot examine " + target + ": " + std::strerror(errno);
        return false;
    }
    const auto denied = [](int err) { return err == EACCES || err == EPERM; };

    std::string temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        const int err = errno;
        *error = (denied(err) ? "Permission denied writing next to " : "Cannot write next to ") +
                 target + ": " + std::strerror(err) + ". Check that its folder is writable";
        return false;
    }
    // The file keeps who may read it: the daemon may run as a user of its own (root editing
    // its file must not take it away from it). Owner first: a change of owner may clear mode
    // bits that fchmod sets.
    if (existing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        *error = (denied(err) ? "Permission denied keeping the owner of "
                              : "Cannot keep the owner of ") +
                 target + ": " + std::strerror(err) +
                 ". Run adduser as root or as the file's owner";
        return false;
    }
    // A new file: verifiers are not for everyone to read.
    bool ok = ::fchmod(fd, existing ? (st.st_mode & 07777) : 0600) == 0;
    int err = errno;
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        err = errno;
        if (ok) at += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
    if (ok) err = errno;
    ::unlink(temp.c_str());
    *error = (denied(err) ? "Permission denied writing " : "Cannot write ") + target + ": " +
             std::strerror(err);
    return false;
}

std::optional<std::string> HardLinkProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
        return std::nullopt;
    return path + " has " + std::to_string(st.st_nlink) +
           " names (hard links): replacing it would change this name only and leave the others "
           "with the old users. Nothing was changed. Keep one name (remove the other links, or "
           "make them symbolic links to it) and run adduser again";
}

std::optional<std::string> ReadableByOthersWarning(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "warning: " + path + " (mode " + mode +
           ") is readable by its group or by others, who can then try passwords offline "
           "against its verifiers: chmod 600 " +
           path;
}

}  // namespace kes::dvrd
