/*
 * Writes the text to a temporary file beside the target, flushes it to disk, then renames it over
 * the target. That order keeps the old content in place until the new is complete, and a failed
 * write or rename removes the temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/ReplaceFile.h"

namespace kes {

bool ReplaceFileContent(const std::string& file, const std::string& text, std::string* problem,
                        bool secret) {
    std::string temp = file + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *problem = "cannot create a file beside " + file + ": " + std::strerror(errno);
        return false;
    }
    // The new file gets the old one's mode, or what a newly created file would get.
    struct stat st {};
    mode_t mode;
    if (secret) {
        mode = 0600;
    } else if (::stat(file.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once; 022 gives mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may take only part of the text, so the next one starts where it stopped.
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && ::fsync(fd) == 0;
    // Kept before close, which may change errno.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        *problem = "cannot write " + file + ": " + std::strerror(writeError);
        ::unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        *problem = "cannot replace " + file + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kes
