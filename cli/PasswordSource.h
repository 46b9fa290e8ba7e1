// Where kestrune-cli takes the DVR password from. Never from the command line, where other
// users of the machine could read it.
#pragma once

#include <string>

namespace kes::cli {

struct PasswordRequest {
    std::string file;                 // --password-file: first line of this file
    bool prompt = false;              // --password-prompt: always ask
    std::string defaultPassword;      // the program's default DVR password setting, may be empty
    std::string defaultPasswordFile;  // the settings file that holds it (empty: the environment)
};

// In this order: the file; the environment variable KESTRUNE_PASSWORD; the default setting;
// a prompt on the terminal without echo. Returns false with a message for the person in
// *error when none gives a password.
bool ObtainPassword(const PasswordRequest& request, std::string* password, std::string* error);

// Each platform's (cli/platform/PasswordPrompt*.cpp):
// Reads one line from the terminal with echo off. False when there is no terminal.
bool PromptWithoutEcho(const std::string& prompt, std::string* line);
// Whether users other than its owner may read the file, as far as its mode shows.
bool ReadableByOthers(const std::string& file);

}  // namespace kes::cli
