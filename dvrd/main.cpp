// kestrune-dvrd: the DVR side of Kestrune's link. `run` serves clients as the configuration
// says; `adduser` puts a user's SCRAM verifier (never the password) into the configuration;
// `fingerprint` prints the TLS certificate's fingerprint for the installer to note.
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "dvr/Scram.h"
#include "dvr/Tls.h"
#include "dvrd/DaemonIdentity.h"
#include "dvrd/DvrConfig.h"
#include "dvrd/DvrServer.h"

namespace {

// Messages go to standard error, which leaves standard output to the fingerprints alone, so a
// script can capture them.
void Say(const std::string& line) { std::cerr << "kestrune-dvrd: " << line << "\n"; }

// Returns the process's exit code: 1 as soon as a step fails, with the reason already printed, or
// 0 after a stop signal. The steps depend on their order: the key file's path comes from the
// loaded configuration, and the identity has to be in that configuration before the server takes
// it over.
int Run(const std::string& configPath) {
    // Block the stop signals before any thread starts, so that only sigwait() below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed would otherwise kill the whole daemon; ignored,
    // the signal gives way to an EPIPE error on that one write.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto config = kes::dvrd::LoadConfigFile(configPath, &error);
    if (!config) {
        Say(error);
        return 1;
    }
    // Only a warning, and the daemon goes on; an exposed TLS key, checked next, ends the start.
    if (const auto warning = kes::dvrd::ReadableByOthersWarning(configPath)) Say(*warning);
    // Checked before it is read: a key others may read is no proof of who we are.
    if (const auto problem = kes::dvrd::ExposedKeyProblem(config->tlsKeyFile)) {
        Say(*problem);
        return 1;
    }
    bool made = false;
    if (!kes::dvrd::LoadOrMakeIdentity(*config, &error, &made)) {
        Say(error);
        return 1;
    }
    if (made) {
        Say("made a new TLS key " + config->tlsKeyFile + " and certificate " +
            config->tlsCertificateFile + ", fingerprint " +
            kes::tls::FingerprintOfPem(config->tlsCertificatePem));
    }
    // An empty user list does not stop the start either, but it is reported here because the
    // configuration is moved into the server just below and must not be read after that.
    if (config->users.empty()) {
        Say("warning: no users in " + configPath +
            ", so nobody can log in; add one with "
            "'kestrune-dvrd adduser --config " +
            configPath + " NAME'");
    }
    kes::dvrd::DvrServer server(std::move(*config));
    // Start reports failure as 0, with the reason in error.
    if (server.Start(&error) == 0) {
        Say(error);
        return 1;
    }
    int signal = 0;
    // The main thread sleeps here for as long as the daemon serves. The signals stay blocked, so
    // no handler runs, and Stop is called as ordinary code, free of the limits on what a signal
    // handler may do.
    sigwait(&stopSignals, &signal);
    Say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    server.Stop();
    return 0;
}

// Makes the identity if there is none yet, so the fingerprint can be noted before the daemon's
// first run. When loading the configuration fails, the second call is skipped and its error is the
// one printed.
int Fingerprint(const std::string& configPath) {
    std::string error;
    auto config = kes::dvrd::LoadConfigFile(configPath, &error);
    if (!config || !kes::dvrd::LoadOrMakeIdentity(*config, &error)) {
        Say(error);
        return 1;
    }
    // Only the certificate is needed from here on, so the private key does not stay in memory.
    kes::scram::Wipe(config->tlsKeyPem);
    std::cout << kes::tls::FingerprintOfPem(config->tlsCertificatePem) << "\n";
    // A console with a certificate of its own: that one is what browsers show.
    if (config->web.enabled && !config->web.certificateFile.empty()) {
        std::ifstream in(config->web.certificateFile, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        const std::string web = kes::tls::FingerprintOfPem(pem);
        // A file that cannot be opened reads as empty text, so it ends up here too. The link's
        // fingerprint has already been printed by then, though the exit code is 1.
        if (web.empty()) {
            Say("cannot read the web console's certificate " + config->web.certificateFile);
            return 1;
        }
        std::cout << "web console: " << web << "\n";
    }
    return 0;
}

// --- adduser ---------------------------------------------------------------------------------

termios g_savedTerminal;
// Tells the signal handler whether g_savedTerminal holds settings that need putting back. The type
// is one a handler may read while the main code is writing it.
volatile sig_atomic_t g_echoOff = 0;

// Ctrl-C at the password prompt must not leave the terminal without echo.
void RestoreTerminalAndDie(int signal) {
    // Once the default action is back, raising the signal again ends the process by that signal,
    // so a calling shell sees an interrupted command and not an ordinary exit.
    if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// False only when nothing could be read. An empty line counts as read, and so does a last line
// without a newline. Input with Windows line ends loses its carriage return, so "abc\r" gives
// "abc", the same password as typed at a prompt.
bool ReadLine(std::string* line) {
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

bool PromptWithoutEcho(const char* prompt, std::string* line) {
    std::cerr << prompt << std::flush;
    // Fails before any handler or setting has changed, so this return has nothing to undo.
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return false;
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::signal(SIGINT, RestoreTerminalAndDie);
    std::signal(SIGTERM, RestoreTerminalAndDie);
    // Set before echo goes off and cleared only after it is back, so a signal at either edge still
    // restores the terminal; restoring it once too often does no harm.
    g_echoOff = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool ok = ReadLine(line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    g_echoOff = 0;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // The user's Enter was not echoed, so the line is ended here.
    std::cerr << "\n";
    return ok;
}

// From the terminal: asked twice without echo. Otherwise one line of standard input.
bool ReadNewPassword(const std::string& user, std::string* password, std::string* error) {
    if (!isatty(STDIN_FILENO)) {
        if (!ReadLine(password)) {
            *error = "No password on standard input: give it as one line";
            return false;
        }
    } else {
        std::string again;
        const std::string prompt = "New password for " + user + ": ";
        if (!PromptWithoutEcho(prompt.c_str(), password) ||
            !PromptWithoutEcho("Repeat the password: ", &again)) {
            *error = "Could not read the password from the terminal";
            return false;
        }
        // The second entry is wiped before the result is looked at, so it goes whether the two
        // match or not.
        const bool same = *password == again;
        kes::scram::Wipe(again);
        if (!same) {
            *error = "The two passwords differ; nothing was changed. Run adduser again";
            return false;
        }
    }
    if (password->empty()) {
        *error = "The password is empty; nothing was changed. Choose a password";
        return false;
    }
    return true;
}

// Everything that can be checked without the password is checked first, and the file is written
// only as the last step, so a failure before that leaves it as it was.
int AddUser(const std::string& configPath, const std::string& user) {
    std::string error;
    if (!kes::scram::ValidUserName(user)) {
        Say("The user name must be 1 to " + std::to_string(kes::scram::kMaxUserName) +
            " characters without control characters");
        return 1;
    }
    std::string text;
    bool exists = false;
    if (!kes::dvrd::ReadConfigText(configPath, &text, &exists, &error)) {
        Say(error);
        return 1;
    }
    // Check the file before asking for a password that could not be stored.
    if (const auto problem = kes::dvrd::HardLinkProblem(configPath)) {
        Say(*problem);
        return 1;
    }
    // A trial run on a copy: text that cannot take this user is found out now, and the placeholder
    // never reaches the text that is written.
    std::string probe = text;
    if (!kes::dvrd::SetUserInConfigText(probe, user, "placeholder", &error)) {
        Say(configPath + ": " + error);
        return 1;
    }

    std::string password;
    if (!ReadNewPassword(user, &password, &error)) {
        // The password may already hold the first entry when the second one fails or differs, so
        // it is wiped on this path too.
        kes::scram::Wipe(password);
        Say(error);
        return 1;
    }
    const auto verifier = kes::scram::MakeVerifier(password);
    // Wiped before the verifier is checked, so the failure path below needs no wipe of its own.
    kes::scram::Wipe(password);
    if (!verifier) {
        Say("Could not make the verifier (crypto library failure)");
        return 1;
    }
    if (!kes::dvrd::SetUserInConfigText(text, user, kes::scram::FormatVerifier(*verifier),
                                        &error) ||
        !kes::dvrd::WriteConfigText(configPath, text, &error)) {
        Say(error);
        return 1;
    }
    Say("user '" + user + "' set in " + configPath);
    return 0;
}

}  // namespace

// The three subcommands share configPath, which is unambiguous because exactly one subcommand is
// required for each call.
int main(int argc, char** argv) {
    CLI::App app{"kestrune-dvrd: the DVR side of Kestrune's link (see docs/dvrd.md)"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print this help with every command's options");
    std::string configPath;
    std::string user;

    CLI::App* run = app.add_subcommand("run", "Serve clients as the configuration says");
    run->add_option("--config", configPath, "Configuration file (TOML)")->required();

    CLI::App* add =
        app.add_subcommand("adduser",
                           "Add a user, or give one a new password; reads the password at a prompt "
                           "(or one line of standard input) and stores only its SCRAM verifier");
    add->add_option("--config", configPath, "Configuration file (TOML); made when missing")
        ->required();
    add->add_option("USER", user, "User ID")->required();

    CLI::App* fingerprint = app.add_subcommand(
        "fingerprint",
        "Print the SHA-256 fingerprint of the TLS certificate, which clients pin; makes the key "
        "and certificate when they do not exist yet");
    fingerprint->add_option("--config", configPath, "Configuration file (TOML)")->required();

    // The macro returns from main by itself on a parse error or a request for help, so the lines
    // below see only a complete command line. With run and fingerprint ruled out, adduser is what
    // remains.
    CLI11_PARSE(app, argc, argv);
    if (run->parsed()) return Run(configPath);
    if (fingerprint->parsed()) return Fingerprint(configPath);
    return AddUser(configPath, user);
}
