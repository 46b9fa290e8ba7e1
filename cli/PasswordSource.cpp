/*
 * Tries the password sources in turn and stops at the first that gives one. A named file is final:
 * when it fails, the call fails and no later source is tried. A forced prompt skips the
 * environment and the stored setting.
 */
#include "cli/PasswordSource.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kes::cli {

bool ObtainPassword(const PasswordRequest& request, std::string* password, std::string* error) {
    if (!request.file.empty()) {
        std::ifstream in(request.file);
        if (!in || !std::getline(in, *password)) {
            *error = "Cannot read the password file '" + request.file +
                     "'. Check the path and that it holds the password on its first line.";
            return false;
        }
        // getline strips only the '\n', so a file with CRLF line ends leaves a '\r' behind:
        // "abc\r\n" is read as "abc\r" and must become "abc". A first line of "\r\n" alone then
        // counts as empty.
        if (!password->empty() && password->back() == '\r') password->pop_back();
        if (password->empty()) {
            *error = "The password file '" + request.file + "' is empty.";
            return false;
        }
        if (ReadableByOthers(request.file)) {
            std::fprintf(stderr,
                         "kestrune-cli: warning: the password file '%s' is readable by its group "
                         "or by others: chmod 600 '%s'\n",
                         request.file.c_str(), request.file.c_str());
        }
        return true;
    }
    if (!request.prompt) {
        // A variable that is set but empty counts as not set, so the stored setting still gets its
        // turn.
        if (const char* env = std::getenv("KESTRUNE_PASSWORD"); env && *env) {
            *password = env;
            return true;
        }
        if (!request.defaultPassword.empty()) {
            const std::string& file = request.defaultPasswordFile;
            if (!file.empty() && ReadableByOthers(file)) {
                std::fprintf(stderr,
                             "kestrune-cli: warning: the settings file '%s' holds the DVR "
                             "password (default_password) and is readable by its group or by "
                             "others: chmod 600 '%s'\n",
                             file.c_str(), file.c_str());
            }
            *password = request.defaultPassword;
            return true;
        }
    }
    // An empty line typed at the prompt is treated like a missing terminal: both end in the
    // message below.
    if (PromptWithoutEcho("DVR password: ", password) && !password->empty()) return true;
    *error =
        "No DVR password. Give it with --password-file FILE or the environment variable "
        "KESTRUNE_PASSWORD, or run from a terminal to be asked for it.";
    return false;
}

}  // namespace kes::cli
