// kestrune-cli: the program's DVR-side operations from a terminal, for scripts and batches.

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/CliSession.h"
#include "cli/DirectCommands.h"
#include "cli/DvrAddress.h"
#include "cli/DvrKeyPrompt.h"
#include "cli/PasswordSource.h"
#include "cli/StopSignal.h"
#include "cli/TracingCtrl.h"
#include "core/AppSettings.h"
#include "core/ThreadPriority.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"

namespace {

using namespace kes::cli;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "kestrune-cli: upgrade the firmware of cameras behind a DVR or on a local serial "
        "port, from a terminal.",
        "kestrune-cli"};
    app.footer(std::string("\nThe password is never taken from the command line: it comes from "
                           "--password-file, the environment variable KESTRUNE_PASSWORD, the "
                           "default DVR password setting, or a prompt.\n\n") +
               kExitCodeHelp);
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "print this help with every command's options");

    std::string dvr, passwordFile;
    ConnectOptions connect;
    bool passwordPrompt = false, trace = false;
    app.add_option("--dvr", dvr,
                   "DVR address, HOST or HOST:PORT, [IPV6] or [IPV6]:PORT (port 80 by default)");
    app.add_option("--user", connect.user, "DVR user")->capture_default_str();
    app.add_option("--password-file", passwordFile, "read the DVR password from this file")
        ->check(CLI::ExistingFile);
    app.add_flag("--password-prompt", passwordPrompt, "always ask for the password");
    app.add_option("--dvr-port", connect.dvrPort, "the DVR's port: COM1, COM2, COM3 or CoC")
        ->check(CLI::IsMember({"COM1", "COM2", "COM3", "CoC"}))
        ->capture_default_str();
    app.add_option("--channel", connect.channel, "coax channel 1..16 (with --dvr-port CoC)")
        ->check(CLI::Range(1, 16));
    app.add_option("--id", connect.ids, "RS485 ID 1..255 of the camera; repeat for a batch")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    app.add_option("--rev", connect.rev, "model revision of the cameras: 1 or 2")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    KeyOptions keys;
    app.add_option("--dvr-fingerprint", keys.fingerprint,
                   "the DVR's key as 'kestrune-dvrd fingerprint' prints it (SHA256:...); only "
                   "this key is accepted, whatever the known-DVRs file says");
    app.add_flag("--accept-new-dvr-key", keys.acceptNew,
                 "trust and pin a DVR key met for the first time without asking");
    app.add_flag("--trace", trace,
                 "write every frame and block sent and every byte received, "
                 "with a timestamp, in hex, on standard error");

    auto* version = app.add_subcommand("version", "read and print the camera's version text");
    UpgradeOptions upgrade;
    auto* upgradeCmd = app.add_subcommand("upgrade", "download a firmware image to the camera");
    upgradeCmd->add_option("FILE", upgrade.firmware, "main firmware image (.bin)");
    upgradeCmd->add_option("--loader", upgrade.loader, "loader image (.bit) to send after it");
    upgradeCmd->add_flag("--loader-upgrade", upgrade.loaderUpgrade,
                         "write FILE as a loader image, from address 0");
    upgradeCmd->add_flag("--blind", upgrade.blind,
                         "upgrade cameras that do not answer Read Version, without waiting "
                         "for their answers");
    DirectCommands direct;
    AddDirectCommands(app, direct);

    try {
        app.parse(argc, argv);
        if (upgradeCmd->parsed() && upgrade.firmware.empty() && upgrade.loader.empty())
            throw CLI::ValidationError("upgrade", "give FILE, --loader FILE, or both");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        std::fprintf(stderr, "Run kestrune-cli --help for the options.\n");
        return kExitUsage;
    }
    if (!keys.fingerprint.empty() && kes::tls::NormaliseFingerprint(keys.fingerprint).empty()) {
        std::fprintf(stderr,
                     "kestrune-cli: '%s' is not a DVR fingerprint: give it as "
                     "'kestrune-dvrd fingerprint' prints it, SHA256:...\n",
                     keys.fingerprint.c_str());
        return kExitUsage;
    }
    std::string linkProblem;
    const LinkChoice link = ChooseLink(direct, !dvr.empty(), connect.ids.size(), &linkProblem);
    if (!linkProblem.empty()) {
        std::fprintf(stderr, "kestrune-cli: %s\nRun kestrune-cli --help for the options.\n",
                     linkProblem.c_str());
        return kExitUsage;
    }
    if (link == LinkChoice::kPorts) return RunPorts();
    if (link == LinkChoice::kPort)
        return RunDirect(direct,
                         {version->parsed(), upgrade, {"", connect.ids, connect.rev}, trace});
    if (connect.dvrPort == "CoC" && connect.ids.size() > 1) {
        // On a coax port the channel picks the camera and the ID is not asked: a batch would
        // upgrade the same camera again and report it under the next ID.
        std::fprintf(stderr,
                     "kestrune-cli: --dvr-port CoC reaches the one camera of its --channel; "
                     "several --id cannot be told apart there. Upgrade one channel per run.\n");
        return kExitUsage;
    }
    const auto address = ParseDvrAddress(dvr);
    if (!address) {
        std::fprintf(stderr,
                     "kestrune-cli: --dvr '%.*s' is not HOST, HOST:PORT, [IPV6] or [IPV6]:PORT "
                     "(port 1..65535, at most %zu characters).\n",
                     static_cast<int>(std::min(dvr.size(), kMaxDvrAddressLength)), dvr.c_str(),
                     kMaxDvrAddressLength);
        return kExitUsage;
    }
    connect.host = address->host;
    connect.netPort = address->port;
    if (!kes::scram::ValidUserName(connect.user)) {
        // The link carries no longer name: the DVR could never be asked.
        std::fprintf(stderr,
                     "kestrune-cli: the user name (--user) must be 1 to %zu bytes without control "
                     "characters.\n",
                     kes::scram::kMaxUserName);
        return kExitUsage;
    }
    if (!ResolveHost(&connect.host)) {
        std::fprintf(stderr,
                     "kestrune-cli: cannot find the DVR '%s'. Check the name, or give its IP "
                     "address.\n",
                     connect.host.c_str());
        return kExitNoConnection;
    }
    if (upgradeCmd->parsed()) {
        if (auto refusal = PrecheckFiles(upgrade); !refusal.empty()) {
            std::fprintf(stderr, "kestrune-cli: %s\n", refusal.c_str());
            return kExitFileRefused;
        }
    }

    auto settings = kes::LoadAppSettings();
    if (!settings.problem.empty())
        std::fprintf(stderr, "kestrune-cli: %s\n", settings.problem.c_str());
    std::string passwordError;
    if (!ObtainPassword({passwordFile, passwordPrompt, settings.defaultDvrPassword},
                        &connect.password, &passwordError)) {
        std::fprintf(stderr, "kestrune-cli: %s\n", passwordError.c_str());
        return kExitUsage;
    }
    // The session wipes its own copy once the login is done.
    kes::scram::Wipe(settings.defaultDvrPassword);

    // Ctrl-C and SIGTERM are taken by a thread of their own, so that the session can close the
    // port and log out before the program ends.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    EventLoop loop;
    kes::SessionState state;
    kes::RealClock clock;
    kes::CTarnSerialPortCtrl network(loop.Dispatcher());
    network.SetKeyTrust(MakeCliKeyTrust(keys, isatty(STDIN_FILENO) == 1, stderr));
    TracingCtrl tracing(network, stderr);
    kes::SerialPortCtrl& ctrl = trace ? static_cast<kes::SerialPortCtrl&>(tracing) : network;
    CliWindow window(loop, state, stdout, isatty(STDOUT_FILENO) == 1);
    CliSession session(loop, ctrl, clock, state, window, stderr);

    std::atomic<bool> finished{false};
    std::thread signals([&] {
        if (!WaitForStop(stopSignals, finished, state,
                         "interrupted; closing the port and logging out.", stderr))
            return;
        state.m_ShuttingDown = true;
        clock.Cancel();
    });

    int rc = kExitOk;
    std::thread worker([&] {
        kes::RaiseCurrentThreadPriority();
        rc = version->parsed() ? session.Version(connect) : session.Upgrade(connect, upgrade);
        loop.Quit();
    });
    loop.Run();
    worker.join();
    finished = true;
    pthread_kill(signals.native_handle(), SIGTERM);  // wakes the signal thread to end
    signals.join();

    const auto& outcomes = session.Outcomes();
    if (outcomes.size() > 1) {
        std::printf("\n%-4s %-40s %-32s %s\n", "ID", "Version before", "Result", "Version after");
        for (const auto& o : outcomes) {
            std::printf("%-4d %-40s %-32s %s\n", o.id,
                        o.versionBefore.empty() ? "-" : o.versionBefore.c_str(), o.result.c_str(),
                        o.versionAfter.empty() ? "-" : o.versionAfter.c_str());
        }
    }
    if (rc == kExitInterrupted)
        std::fprintf(stderr, "kestrune-cli: stopped; the port is closed and the DVR logged out.\n");
    return rc;
}
