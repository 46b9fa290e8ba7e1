// Several DVRs in one run: each DVR's cameras go one after another on its bus, as the protocol
// needs, and the DVRs run in parallel, at most `jobs` at a time. A DVR that fails (no
// connection, no port, a camera that does not answer) never stops the others.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/CameraSession.h"
#include "cli/DvrTarget.h"
#include "cli/RunReport.h"
#include "record/Recorder.h"

namespace kes::cli {

struct FleetRequest {
    Operation operation = Operation::kVersion;
    UpgradeOptions upgrade;
    ScanOptions scan;
    bool trace = false;
    int jobs = 4;
    // The password of the DVRs that have no file of their own.
    std::string password;
    // Human output (standard output, or standard error when the JSON report takes the former).
    std::FILE* out = stdout;
    // Whether a person is there: progress bars, and questions about new DVR keys. Only with
    // a single DVR; parallel runs cannot ask.
    bool terminal = false;
    bool keyQuestions = false;
    // The technician's record; null: none kept.
    record::Recorder* recorder = nullptr;
    // upgrade --skip-done (cli/SkipDone.h); needs the recorder.
    bool skipDone = false;
};

// The DVR as the record knows it: by the key given for the run, else the one pinned, else its
// address.
std::string DvrRecordKey(const KeyOptions& keys, const std::string& host, uint16_t port);

// The sessions of a run that are going now, for the stop requests to reach.
class RunningSessions {
  public:
    // False when the run is already stopping; the session is then not to start. tag: what
    // Stop(tag) stops it by.
    bool Add(SessionState& state, RealClock& clock, const std::string& tag = "");
    void Remove(SessionState& state, RealClock& clock);
    // Every session, now and any that would start later.
    void StopAll();
    // The sessions of this tag.
    void Stop(const std::string& tag);
    bool Downloading();

  private:
    std::mutex mutex_;
    bool stopping_ = false;
    std::set<std::tuple<SessionState*, RealClock*, std::string>> live_;
};

// One target's run, as RunFleet runs each. several: its lines carry the target's name. watch:
// follows its cameras (nullptr: none); tag: as RunningSessions::Add takes it.
LinkReport RunTarget(const DvrTarget& target, const FleetRequest& request, bool several,
                     RunningSessions& running, CameraWatch* watch = nullptr,
                     const std::string& tag = "");

// Runs the request against every target, in parallel; one report per target, in their order.
// Ctrl-C and SIGTERM stop every DVR (each closes its port and logs out).
std::vector<LinkReport> RunFleet(const std::vector<DvrTarget>& targets,
                                 const FleetRequest& request);

}  // namespace kes::cli
