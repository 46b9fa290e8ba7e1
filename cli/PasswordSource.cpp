#include "cli/PasswordSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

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
    if (isTerminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return isTerminal;
}

bool ObtainPassword(const PasswordRequest& request, std::string* password, std::string* error) {
    if (!request.file.empty()) {
        std::ifstream in(request.file);
        if (!in || !std::getline(in, *password)) {
            *error = "Cannot read the password file '" + request.file +
                     "'. Check the path and that it holds the password on its first line.";
            return false;
        }
        if (!password->empty() && password->back() == '\r') password->pop_back();
        if (password->empty()) {
            *error = "The password file '" + request.file + "' is empty.";
            return false;
        }
        struct stat st {};
        if (::stat(request.file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            std::fprintf(stderr,
                         "kestrune-cli: warning: the password file '%s' is readable by its group "
                         "or by others: chmod 600 '%s'\n",
                         request.file.c_str(), request.file.c_str());
        }
        return true;
    }
    if (!request.prompt) {
        if (const char* env = std::getenv("KESTRUNE_PASSWORD"); env && *env) {
            *password = env;
            return true;
        }
        if (!request.defaultPassword.empty()) {
            *password = request.defaultPassword;
            return true;
        }
    }
    if (PromptWithoutEcho("DVR password: ", password) && !password->empty()) return true;
    *error =
        "No DVR password. Give it with --password-file FILE or the environment variable "
        "KESTRUNE_PASSWORD, or run from a terminal to be asked for it.";
    return false;
}

}  // namespace kes::cli
