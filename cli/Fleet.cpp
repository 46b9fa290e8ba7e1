/*
 * Runs one request against a list of DVRs and gathers one report per target. RunFleet's threads
 * pull target indexes from a shared counter; RunTarget builds what one DVR needs (loop, state,
 * clock, control, session) on its own stack and blocks until the session ends. The targets share
 * the request and RunningSessions, a mutex-guarded list of pointers to the live states and clocks,
 * through which a stop reaches them. A session must therefore be added before its work starts and
 * removed before those locals go away.
 */
#include "cli/Fleet.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "cli/CliSession.h"
#include "cli/DvrAddress.h"
#include "cli/PasswordSource.h"
#include "cli/SkipDone.h"
#include "cli/StopSignal.h"
#include "cli/TracingCtrl.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/KnownDvrs.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"

namespace kes::cli {

// The DVR as the record knows it, by its key: the one given for the run, else the one pinned,
// else its address (a DVR whose key is kept nowhere). The daemon's own record names itself by
// the same key.
std::string DvrRecordKey(const KeyOptions& keys, const std::string& host, uint16_t port) {
    if (!keys.fingerprint.empty()) return tls::NormaliseFingerprint(keys.fingerprint);
    if (auto pinned = FindPinnedKey(DefaultKnownDvrsFile(), host, port)) return *pinned;
    return DvrEndpoint(host, port);
}

bool RunningSessions::Add(SessionState& state, RealClock& clock, const std::string& tag) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insert: a session is either listed when StopAll walks the
    // list or refused here, so none slips past a stop.
    if (stopping_) return false;
    live_.insert({&state, &clock, tag});
    return true;
}

void RunningSessions::Remove(SessionState& state, RealClock& clock) {
    std::lock_guard lock(mutex_);
    for (auto it = live_.begin(); it != live_.end();) {
        if (std::get<0>(*it) == &state && std::get<1>(*it) == &clock)
            it = live_.erase(it);
        else
            ++it;
    }
}

void RunningSessions::StopAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [state, clock, tag] : live_) {
        // The flag goes up before the clock is cancelled, so code that reacts to the cancel finds
        // it already set.
        state->m_ShuttingDown = true;
        clock->Cancel();
    }
}

// Unlike StopAll, this leaves stopping_ alone: a session added later under the same tag is still
// accepted.
void RunningSessions::Stop(const std::string& tag) {
    std::lock_guard lock(mutex_);
    for (const auto& [state, clock, t] : live_) {
        if (t != tag) continue;
        state->m_ShuttingDown = true;
        clock->Cancel();
    }
}

bool RunningSessions::Downloading() {
    std::lock_guard lock(mutex_);
    return std::any_of(live_.begin(), live_.end(),
                       [](const auto& l) { return std::get<0>(l)->m_Downloading.load() != 0; });
}

LinkReport RunTarget(const DvrTarget& target, const FleetRequest& request, bool several,
                     RunningSessions& running, CameraWatch* watch, const std::string& tag) {
    LinkReport report;
    report.dvr = target.address;
    report.name = target.name;
    report.port = target.connect.dvrPort;
    if (target.connect.dvrPort == "CoC" && request.operation != Operation::kScan)
        report.channel = target.connect.channel;
    const std::string prefix = several ? "[" + target.name + "] " : "";
    const auto fail = [&](int code, const std::string& text) {
        report.exitCode = code;
        report.error = text;
        std::fprintf(stderr, "kestrune-cli: %s%s\n", prefix.c_str(), text.c_str());
        std::fflush(stderr);
        return report;
    };

    // The target is const, so host, port and password are filled in on a copy.
    ConnectOptions connect = target.connect;
    // main() has checked every address before the run.
    const auto address = ParseDvrAddress(target.address);
    if (!address) return fail(kExitUsage, "'" + target.address + "' is not a DVR address.");
    connect.host = address->host;
    connect.netPort = address->port;
    if (!ResolveHost(&connect.host)) {
        return fail(kExitNoConnection, "cannot find the DVR '" + connect.host +
                                           "'. Check the name, or give its IP address.");
    }
    connect.password = request.password;
    if (!target.passwordFile.empty()) {
        std::string problem;
        // A target's own file takes the place of the common password set above; on failure the
        // copy is wiped before returning.
        if (!ObtainPassword({target.passwordFile, false, "", ""}, &connect.password, &problem)) {
            scram::Wipe(connect.password);
            return fail(kExitUsage, problem);
        }
    }

    EventLoop loop;
    SessionState state;
    RealClock clock;
    if (!running.Add(state, clock, tag)) {
        scram::Wipe(connect.password);
        return fail(kExitInterrupted, "not started: the run was stopped.");
    }
    CTarnSerialPortCtrl network(loop.Dispatcher());
    network.SetKeyTrust(MakeCliKeyTrust(target.keys, request.keyQuestions, stderr));
    TracingCtrl tracing(network, stderr);
    // With tracing on, the session talks to the wrapper, which holds the real control. The cast
    // gives both branches of the conditional one common type.
    SerialPortCtrl& ctrl = request.trace ? static_cast<SerialPortCtrl&>(tracing) : network;
    CliWindow window(loop, state, request.out, request.terminal, prefix);
    CliSession session(loop, ctrl, clock, state, window, request.out, stderr, prefix);
    if (request.trace) session.SetTrace(&tracing.Trace());
    std::unique_ptr<SkipDoneWatch> skip;
    // A watch passed in by the caller wins. Otherwise skipping needs a recorder to ask and a
    // firmware image whose SHA-256 identifies what would be sent; for a COM port the channel is
    // given as 0.
    if (!watch && request.skipDone && request.recorder && request.upgrade.firmwareImage) {
        skip = std::make_unique<SkipDoneWatch>(
            *request.recorder, DvrRecordKey(target.keys, connect.host, connect.netPort),
            target.connect.dvrPort, target.connect.dvrPort == "CoC" ? target.connect.channel : 0,
            request.upgrade.firmwareImage->checksum.sha256);
        watch = skip.get();
    }
    session.SetWatch(watch);
    // The DVR's key is passed as a function, so it is looked up when called and not now: a key
    // pinned in between is then found, where a lookup here would give only the address. The
    // captures are copies and do not depend on connect.
    session.Record().Attach(request.recorder, {"", target.name, target.connect.dvrPort, 0, 0},
                            LocalUserName(),
                            [keys = target.keys, host = connect.host, port = connect.netPort] {
                                return DvrRecordKey(keys, host, port);
                            });

    // The session runs on the worker while this thread serves the loop, so a running target takes
    // at least two threads, and the control's events are executed here.
    report.exitCode = RunOnWorker(loop, [&] {
        switch (request.operation) {
            case Operation::kVersion:
                return session.Version(connect);
            case Operation::kUpgrade:
                return session.Upgrade(connect, request.upgrade);
            case Operation::kScan:
                return session.Scan(connect, request.scan);
        }
        return kExitUsage;
    });
    // Once this returns, no stop can reach state and clock, whose addresses were all the list
    // held.
    running.Remove(state, clock);
    report.cameras = session.Outcomes();
    report.error = session.LinkError();
    if (report.exitCode == kExitInterrupted && report.error.empty()) report.error = "interrupted";
    return report;
}

std::vector<LinkReport> RunFleet(const std::vector<DvrTarget>& targets,
                                 const FleetRequest& request) {
    RunningSessions running;
    const bool several = targets.size() > 1;
    // Declared after running, which both callbacks use, and so destroyed before it.
    StopSignals stops([&] { return running.Downloading(); }, [&] { running.StopAll(); },
                      several ? "interrupted; closing the ports and logging out of every DVR."
                              : "interrupted; closing the port and logging out.",
                      stderr);

    std::vector<LinkReport> reports(targets.size());
    // Each next++ hands out an index once, and reports already has its full size, so every thread
    // writes elements of its own without a lock and the order stays that of the targets. With
    // three targets and two threads, the threads take 0 and 1, the first to finish takes 2, and
    // the values 3 and 4 then end both loops.
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < targets.size(); i = next++)
            reports[i] = RunTarget(targets[i], request, several, running);
    };
    // Negative values are raised to 1 before the cast, which would otherwise turn them into huge
    // counts. Four jobs for two targets give 2; zero jobs give 1, which runs on the calling
    // thread.
    const size_t jobs =
        std::clamp<size_t>(static_cast<size_t>(std::max(request.jobs, 1)), 1, targets.size());
    if (jobs == 1) {
        work();
    } else {
        std::vector<std::thread> workers;
        for (size_t j = 0; j < jobs; ++j) workers.emplace_back(work);
        for (auto& w : workers) w.join();
    }
    return reports;
}

}  // namespace kes::cli
