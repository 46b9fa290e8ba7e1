/*
 * Reads one line from the process's controlling terminal with echo off, so redirected standard
 * input does not matter, and tests a file's mode for read access by group or others.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cli/PasswordSource.h"

namespace kes::cli {

bool PromptWithoutEcho(const std::string& prompt, std::string* line) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt.data(), prompt.size());
    line->clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r') line->push_back(c);
    // The saved settings go back before the closing newline, which the terminal did not echo for
    // Enter.
    if (isTerminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return isTerminal;
}

// A file that cannot be examined counts as not readable by others.
bool ReadableByOthers(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace kes::cli
