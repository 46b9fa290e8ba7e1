/*
 * Runs one firmware upgrade over many buses, with its whole progress kept in the record store, so
 * that several processes can share a campaign and an interrupted one can be resumed. Starting
 * stores a plan and resuming loads one; both hand over to a Runner, which plans the cameras, runs
 * the canary phase alone if there is one, and then the rest. Worker threads pick a bus from a
 * recent look at the record, take its lease, upgrade its cameras through RunTarget and release it,
 * while a heartbeat thread renews the leases held. BusWatch writes each camera's turn back to the
 * record, and a failure there may stop the campaign for every runner. The status, list and report
 * commands only read the record.
 */
#include "cli/Campaign.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "camera/FirmwareDownload.h"
#include "cli/CampaignPlan.h"
#include "cli/DvrAddress.h"
#include "cli/Fleet.h"
#include "cli/StopSignal.h"
#include "core/Clock.h"
#include "record/ProcessToken.h"
#include "record/Schema.h"

namespace kes::cli {
namespace {

using record::BusLease;
using record::Campaign;
using record::CampaignCamera;
using record::RecordStatus;
using record::RecordStore;

// How often a runner with nothing to take looks again at what the others hold.
constexpr uint32_t kIdleLookMs = 1000;
// How old a look at the record the threads picking buses share.
constexpr int64_t kRecentMs = 500;
// Block positions: a bus's cameras follow those of the buses before it in the inventory.
constexpr int kPositionsPerBus = 1000;

void Warn(const std::string& text) {
    std::fprintf(stderr, "kestrune-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

// An English plural good enough for the words used here: 1 gives "1 bus", 3 gives "3 buses"
// because the word ends in s, and 0 gives "0 cameras". The word must not be empty, since its last
// letter is looked at.
std::string Plural(size_t n, const char* word) {
    const std::string w = word;
    return std::to_string(n) + " " + w + (n == 1 ? "" : w.back() == 's' ? "es" : "s");
}

// The record shared by the threads of a runner, one call at a time.
class SharedStore {
  public:
    explicit SharedStore(RecordStore& store) : store_(store) {}
    // The whole callable runs under the lock, so a read and the write that depends on it belong in
    // one call: no other thread of this runner gets between them. The mutex is not recursive; a
    // callable that calls Do again would deadlock.
    template <typename F>
    RecordStatus Do(F&& f) {
        std::lock_guard lock(mutex_);
        return f(store_);
    }

  private:
    std::mutex mutex_;
    RecordStore& store_;
};

// The DVR's key as the record names a DVR, as the upgrades' rows name it.
std::string DvrKeyOf(const DvrTarget& target) {
    // An address that cannot be parsed still gets a key, made of its raw text, so that the cameras
    // behind it can be recorded.
    const auto address = ParseDvrAddress(target.address);
    return address ? DvrRecordKey(target.keys, address->host, address->port)
                   : "address " + target.address;
}

// The channel counts only on the "CoC" port. On another port it is set to 0, so that a channel
// left over in the options does not turn one camera into two places: channel 3 on "CoC" stays 3,
// on another port it becomes 0.
record::CameraPlace PlaceOf(const PlanBus& bus, const std::string& dvrKey, int id) {
    const ConnectOptions& c = bus.target.connect;
    return {dvrKey, bus.key, c.dvrPort, c.dvrPort == "CoC" ? c.channel : 0, id};
}

// One process's part in a campaign. Where locks nest, they are taken in the order heldMutex_,
// recentMutex_, the store's own mutex: Work calls NextMoment and the store with heldMutex_ held,
// and Recent loads with recentMutex_ held. Taking them the other way round could deadlock.
class Runner {
  public:
    Runner(RecordStore& store, Campaign campaign, CampaignPlan plan, UpgradeOptions upgrade,
           const CampaignRunner& options)
        : store_(store),
          campaign_(std::move(campaign)),
          plan_(std::move(plan)),
          upgrade_(std::move(upgrade)),
          options_(options),
          holder_(record::ThisProcessToken()) {}

    // Everything from planning to the end; the exit code.
    int Go(bool verifyDone);

  private:
    // One look at the record. The state is the full text, which may carry a reason after the word,
    // so it has to go through StateWord before it is compared.
    struct Snapshot {
        std::string state;
        std::vector<CameraView> cameras;
        std::vector<BusLease> leases;
    };
    class BusWatch;

    bool Load(Snapshot* snap);
    // A look at most kRecentMs old, shared by the threads picking buses: a bus another took
    // meanwhile is refused by its lease anyway. since: the look must have begun after the
    // moment numbered so (NextMoment), as a bus just taken needs (what its last holder wrote
    // before letting it go is in it).
    bool Recent(Snapshot* snap, uint64_t since = 0);
    // Takes a number from the counter that also numbers the looks. If the kept look is number 4, a
    // bus taken now gets 5; Recent with since 5 then finds 4 too old and loads look 6.
    uint64_t NextMoment() {
        std::lock_guard lock(recentMutex_);
        return ++looks_;
    }
    // Drops the kept look, so that the next Recent reads the record whatever the age of the last
    // one.
    void Forget() {
        std::lock_guard lock(recentMutex_);
        recent_.reset();
    }
    bool Stopping() const { return stopping_.load(); }
    void StopEverything();
    // Plans the buses that have no cameras yet; false when the plan did not end (stopped).
    bool PlanBuses();
    void PlanOneBus(size_t index, std::map<std::string, std::string>& problems);
    // Whether bus has work for this runner in the campaign's phase.
    bool HasWork(const Snapshot& snap, const std::string& bus, const std::string& phase) const;
    bool NeedsConfirming(const CameraView& c) const;
    void Confirm(int64_t cameraId) {
        std::lock_guard lock(confirmedMutex_);
        confirmed_.insert(cameraId);
    }
    bool Takes(const CameraView& c, const std::string& phase) const;
    void Work();
    void RunBus(const std::string& bus, const std::string& phase, uint64_t takenAt);
    void Heartbeat();
    // Sets the campaign's state unless it has stopped meanwhile.
    void SetState(const std::string& state);
    void Update(const CameraView& c);
    // After a camera's failure: the canary, or past --max-failures, stops the campaign.
    void JudgeFailure(const CameraView& failed, const std::string& phase);
    int ExitCode();
    void Say(const std::string& text) {
        std::fprintf(options_.out, "campaign %s: %s\n", campaign_.name.c_str(), text.c_str());
        std::fflush(options_.out);
    }

    // The campaign, plan, upgrade options, runner options and holder are set in the constructor
    // and only read afterwards, which is why the threads use them without a lock.
    SharedStore store_;
    Campaign campaign_;
    CampaignPlan plan_;
    UpgradeOptions upgrade_;
    CampaignRunner options_;
    std::string holder_;
    // Written once at the start of Go, before any thread exists, and only read after that.
    bool verifyDone_ = false;
    RunningSessions sessions_;
    // Two clocks, because a stop cancels only the idle pauses. The heartbeat has to go on renewing
    // leases while the sessions close, until over_ is set.
    RealClock idle_;  // the idle looks' pauses; cancelled to stop
    RealClock beat_;  // the heartbeat's pauses
    std::atomic<bool> stopping_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> over_{false};  // the campaign has ended: the heartbeat stops
    std::mutex heldMutex_;
    std::set<std::string> held_;              // buses this runner works on now
    // In UTC milliseconds and guarded by heldMutex_ like held_. The heartbeat works out from it
    // how long a lease still runs when the record does not answer.
    std::map<std::string, int64_t> renewed_;  // when each lease was last taken or renewed
    std::mutex recentMutex_;
    std::optional<Snapshot> recent_;  // the last look for picking buses, when, and its number
    int64_t recentAt_ = 0;
    uint64_t recentSeq_ = 0;
    uint64_t looks_ = 0;
    // Mutable because NeedsConfirming is const and still has to lock.
    mutable std::mutex confirmedMutex_;
    std::set<int64_t> confirmed_;   // done cameras this runner has confirmed or done
    std::atomic<int> upgraded_{0};  // cameras this runner put the image on
    std::unique_ptr<record::Recorder> recorder_;
};

// The three reads share one Do, so this runner's own threads change nothing between them. The
// leases are read straight into the caller's snapshot before the outcome is known, so a snapshot
// must not be used after false.
bool Runner::Load(Snapshot* snap) {
    std::optional<Campaign> found;
    std::vector<CampaignCamera> rows;
    const RecordStatus st = store_.Do([&](RecordStore& s) {
        if (auto r = s.GetCampaign(campaign_.name, &found); !r.ok()) return r;
        if (!found) return RecordStatus::Fail("the campaign is no longer in the record");
        if (auto r = s.CampaignCameras(found->id, &rows); !r.ok()) return r;
        return s.BusLeases(found->id, &snap->leases);
    });
    if (!st.ok()) {
        Warn("the record (" + campaign_.name + "): " + st.error);
        return false;
    }
    // Here found holds a campaign: the callable turned a missing one into a failure, which has
    // returned already.
    snap->state = found->state;
    snap->cameras = ViewCameras(rows, snap->leases, record::NowUtcMs());
    return true;
}

// The mutex stays locked during the load, so threads that arrive together wait for one look and
// share it instead of each reading the record. A failed load leaves the kept look as it was.
bool Runner::Recent(Snapshot* snap, uint64_t since) {
    std::lock_guard lock(recentMutex_);
    const int64_t now = record::NowUtcMs();
    if (!recent_ || now - recentAt_ > kRecentMs || recentSeq_ < since) {
        // Numbered before the look begins: a look numbered after a take saw everything
        // written before it.
        const uint64_t seq = ++looks_;
        Snapshot fresh;
        if (!Load(&fresh)) return false;
        recent_ = std::move(fresh);
        // The age counts from before the load began, not from its end, so a slow read does not
        // make its content look newer than it is.
        recentAt_ = now;
        recentSeq_ = seq;
    }
    *snap = *recent_;
    return true;
}

// The flag goes up before the sessions are stopped and the idle pause is cancelled, so a thread
// that wakes finds Stopping() true. An upgrade session that starts just after StopAll ends at its
// first camera, where BusWatch::Begin checks the flag.
void Runner::StopEverything() {
    stopping_ = true;
    sessions_.StopAll();
    idle_.Cancel();
}

// The check and the write share one Do; otherwise another thread of this runner could stop the
// campaign between them and have its stop overwritten.
void Runner::SetState(const std::string& state) {
    const RecordStatus st = store_.Do([&](RecordStore& s) {
        std::optional<Campaign> now;
        if (auto r = s.GetCampaign(campaign_.name, &now); !r.ok()) return r;
        // A stop is final for this run: nobody's later word undoes it.
        if (now && StateWord(now->state) == kCampaignStopped) return RecordStatus{};
        return s.SetCampaignState(campaign_.id, state, record::NowUtcMs());
    });
    if (!st.ok()) Warn("the record: " + st.error);
}

// Writes the row with its note made into text again. The state stored is c.row.state, not c.state,
// so whoever changes one must change both, as MarkRunning and End do. A failed write is only
// warned about and the run goes on.
void Runner::Update(const CameraView& c) {
    CampaignCamera row = c.row;
    row.note = NoteText(c.note);
    row.changedMs = record::NowUtcMs();
    const RecordStatus st = store_.Do([&](RecordStore& s) { return s.UpdateCampaignCamera(row); });
    if (!st.ok()) Warn("the record: " + st.error);
}

// Puts a bus's cameras into the record as waiting. A bus with known IDs gets them straight from
// the inventory; a scanned one gets those that answered, and when none did, the reason goes into
// problems for PlanBuses to report.
void Runner::PlanOneBus(size_t index, std::map<std::string, std::string>& problems) {
    const PlanBus& bus = plan_.buses[index];
    DvrTarget target = bus.target;
    target.keys.acceptNew = options_.acceptNewKeys;
    // A bus whose IDs are known is not visited now: each camera's version is read (and kept
    // as its version before) on its own turn, before anything is sent to it, in the session
    // that upgrades it. Only a bus without IDs is scanned first.
    LinkReport report;
    if (bus.scan) {
        FleetRequest request;
        request.operation = Operation::kScan;
        request.recorder = recorder_.get();
        request.password = options_.password;
        request.out = options_.out;
        report = RunTarget(target, request, true, sessions_);
        // No row has been written for this bus yet, so PlanBuses will still count it as unplanned.
        // Going on would record what half a scan found as the whole bus.
        if (Stopping()) return;  // planned again on resume
    }
    const std::string dvrKey = DvrKeyOf(target);
    std::vector<int> ids;
    if (bus.scan) {
        for (const auto& c : report.cameras) ids.push_back(c.id);
        if (ids.empty()) problems[bus.key] = report.error.empty() ? "no camera" : report.error;
    } else {
        ids = target.connect.ids;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        CameraNote note;
        note.bus = bus.key;
        // The fourth camera (i = 3) of the third bus (index 2) gets position 2003. A bus may hold
        // up to 1000 cameras before its positions run into those of the next, well above the 255
        // IDs a scan asks.
        note.position = static_cast<int>(index) * kPositionsPerBus + static_cast<int>(i);
        // Without a scan the report is untouched and this finds nothing: the version before stays
        // empty, and BusWatch::Send fills it in on the camera's own turn.
        for (const auto& c : report.cameras) {
            if (c.id != ids[i]) continue;
            note.before = c.versionBefore;
            note.type = c.cameraType;
            if (c.exitCode != kExitOk && !c.message.empty())
                note.reason = "not read for the plan: " + c.message;
        }
        if (note.before.empty() && !report.error.empty())
            note.reason = "not read for the plan: " + report.error;
        // The record's ID for the camera at this place comes first, as the campaign's row refers
        // to the camera by it.
        const RecordStatus st = store_.Do([&](RecordStore& s) {
            int64_t cameraId = 0;
            if (auto r = s.CameraAt(PlaceOf(bus, dvrKey, ids[i]), &cameraId); !r.ok()) return r;
            CampaignCamera row;
            row.campaignId = campaign_.id;
            row.cameraId = cameraId;
            row.state = kCameraWaiting;
            row.note = NoteText(note);
            row.changedMs = record::NowUtcMs();
            return s.AddCampaignCamera(row);
        });
        if (!st.ok()) Warn("the record: " + st.error);
    }
}

// Can take over a plan that another runner left unfinished: a bus counts as planned once the
// record has a camera of it, and only the others are visited. False also when the record cannot be
// read; the campaign then stays in its planning state.
bool Runner::PlanBuses() {
    Snapshot snap;
    if (!Load(&snap)) return false;
    std::set<std::string> planned;
    for (const auto& c : snap.cameras) planned.insert(c.note.bus);
    std::vector<size_t> todo;
    for (size_t i = 0; i < plan_.buses.size(); ++i)
        if (!planned.count(plan_.buses[i].key)) todo.push_back(i);
    if (!todo.empty()) {
        Say("planning " + Plural(todo.size(), "bus") +
            " (a bus without IDs in the inventory is scanned)");
    }
    std::map<std::string, std::string> problems;
    std::mutex problemsMutex;
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // The shared counter hands each index to one thread only. After a stop no thread takes
        // another bus.
        for (size_t i = next++; i < todo.size() && !Stopping(); i = next++) {
            // Each bus collects its problems in a map of its own, so the shared lock is held for
            // the merge only and not during a scan, which may take long.
            std::map<std::string, std::string> mine;
            PlanOneBus(todo[i], mine);
            std::lock_guard lock(problemsMutex);
            problems.merge(mine);
        }
    };
    std::vector<std::thread> threads;
    // No more threads than buses to plan, and at least one: 8 jobs for 3 buses give 3 threads, and
    // nothing to plan gives one thread that ends at once.
    const size_t jobs =
        std::clamp<size_t>(static_cast<size_t>(options_.jobs), 1, std::max<size_t>(todo.size(), 1));
    for (size_t j = 0; j < jobs; ++j) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    // The state is still planning here, so the buses left out are planned when the campaign is
    // resumed.
    if (Stopping()) return false;
    for (const auto& [bus, why] : problems) Warn("[" + bus + "] has no camera in the plan: " + why);

    // The canary: the first cameras in the campaign's order.
    if (!Load(&snap)) return false;
    // Read again, because the rows added above are not in the first snapshot. A canary count of 2
    // marks the first two cameras; one larger than the plan marks them all. The marks are written
    // before the state leaves planning, so no worker can meet the canary phase without them.
    for (size_t i = 0; i < snap.cameras.size() && static_cast<int>(i) < plan_.canary; ++i) {
        snap.cameras[i].note.canary = true;
        Update(snap.cameras[i]);
    }
    Say("the plan holds " + Plural(snap.cameras.size(), "camera"));
    SetState(plan_.canary > 0 ? kCampaignCanary : kCampaignRunning);
    return true;
}

// True for a camera that another process recorded as done and this one has not checked. An earlier
// run of the same campaign counts as another, since the holder names the process. The confirmed
// set also keeps two runners from checking a camera in turns: each confirmation puts the
// confirmer's name in the note, which alone would make it unconfirmed for the other again.
bool Runner::NeedsConfirming(const CameraView& c) const {
    std::lock_guard lock(confirmedMutex_);
    return c.state == kCameraDone && c.note.by != holder_ && !confirmed_.count(c.row.cameraId);
}

// Failed cameras are not taken again within a run; only ResumeCampaign sets them back to waiting.
// During the canary phase the other cameras are held back here.
bool Runner::Takes(const CameraView& c, const std::string& phase) const {
    if (phase == kCampaignCanary && !c.note.canary) return false;
    return c.state == kCameraWaiting || c.state == kCameraCutShort;
}

// Decides whether a bus is worth a lease. Done cameras alone justify one only when this run was
// asked to verify them, and not before the running phase.
bool Runner::HasWork(const Snapshot& snap, const std::string& bus, const std::string& phase) const {
    bool work = false, confirm = false;
    for (const auto& c : snap.cameras) {
        if (c.note.bus != bus) continue;
        work = work || Takes(c, phase);
        confirm = confirm || NeedsConfirming(c);
    }
    // Cameras done by another runner are confirmed when the bus is run again anyway, or when a
    // resume was asked to look at every camera again.
    return work || (confirm && verifyDone_ && phase == kCampaignRunning);
}

// The campaign's account of one bus's run, camera by camera.
class Runner::BusWatch final : public CameraWatch {
  public:
    // The cameras are private copies keyed by bus ID. The map needs an entry for each ID the
    // session is given, because the callbacks look them up with at(), which throws for an unknown
    // one.
    BusWatch(Runner& runner, std::string bus, std::string phase, std::map<int, CameraView> cameras)
        : runner_(runner),
          bus_(std::move(bus)),
          phase_(std::move(phase)),
          cameras_(std::move(cameras)) {}

    // The state is read afresh before each camera, and that is how a stop set by another thread or
    // runner takes effect: the camera under way finishes and the next does not begin. A record
    // that cannot be read ends the bus's run too.
    bool Begin(int id) override {
        if (runner_.Stopping()) return false;
        // Only the campaign's state is looked at: the bus is this runner's (the heartbeat
        // stops it at once when its lease is lost), so its cameras are as it left them.
        std::optional<Campaign> now;
        const RecordStatus st = runner_.store_.Do(
            [&](RecordStore& s) { return s.GetCampaign(runner_.campaign_.name, &now); });
        if (!st.ok() || !now) return false;
        const std::string word = StateWord(now->state);
        if (word == kCampaignStopped || word == kCampaignFinished) return false;
        CameraView& c = cameras_.at(id);
        // Returning before MarkRunning leaves the row's state and number of attempts alone, so a
        // camera that is merely confirmed does not look like one upgraded twice.
        if (c.state == kCameraDone) return true;  // marked running once it is to be sent
        MarkRunning(c);
        return true;
    }

    // Decides, with the version just read, whether the image goes out. A camera done before is
    // left alone only if it shows exactly the version noted after its upgrade; an empty reading
    // confirms nothing, so that camera is upgraded again.
    bool Send(CameraOutcome& outcome) override {
        CameraView& c = cameras_.at(outcome.id);
        if (c.state == kCameraDone) {
            if (!outcome.versionBefore.empty() && outcome.versionBefore == c.note.after) {
                outcome.result = "done before; its version confirms it";
                // The confirming runner becomes the one answerable for the camera, so later looks
                // no longer ask this runner to check it.
                c.note.by = runner_.holder_;
                runner_.Confirm(c.row.cameraId);
                runner_.Update(c);
                // Tells End to leave this camera's row alone: its turn ends without a download,
                // and the outcome must not replace the account of the one that did the work.
                confirmedIds_.insert(outcome.id);
                return false;
            }
            c.note.reason = "its version no longer read as after its upgrade (" +
                            outcome.versionBefore + "): upgraded again";
            MarkRunning(c);
        }
        // Filled in only while empty. On a second attempt the camera may already report something
        // else, and the version it had before the campaign would be lost.
        if (c.note.before.empty()) {
            c.note.before = outcome.versionBefore;
            c.note.type = outcome.cameraType;
            runner_.Update(c);
        }
        return true;
    }

    // Turns the outcome into the camera's lasting state. Success is done, an interruption is cut
    // short and may be taken up again, and anything else is failed and counts against the
    // campaign.
    void End(const CameraOutcome& outcome) override {
        if (confirmedIds_.count(outcome.id)) return;
        CameraView& c = cameras_.at(outcome.id);
        if (c.state != kCameraRunning) return;  // never sent: left as it was
        c.note.endedMs = record::NowUtcMs();
        c.note.exitCode = outcome.exitCode;
        if (outcome.exitCode == kExitOk) {
            c.state = kCameraDone;
            // The version that a later run compares in Send to tell whether the upgrade still
            // holds.
            c.note.after = outcome.versionAfter;
            c.note.reason.clear();
            runner_.Confirm(c.row.cameraId);
            ++runner_.upgraded_;
        } else if (outcome.exitCode == kExitInterrupted || lost_.load()) {
            c.state = kCameraCutShort;
            c.note.reason = lost_.load() ? "its runner lost the bus's lease" : "interrupted";
        } else {
            c.state = kCameraFailed;
            // The last error said about the camera is preferred; without one, the result's text
            // has to serve as the reason.
            c.note.reason = outcome.message.empty() ? outcome.result : outcome.message;
        }
        c.row.state = c.state;
        runner_.Update(c);
        // Must come after Update: JudgeFailure counts the failures in a fresh look at the record,
        // and this one has to be among them.
        if (c.state == kCameraFailed) runner_.JudgeFailure(c, phase_);
    }

  private:
    // Written before anything is sent, so if the process dies during the download the record still
    // shows which camera was under way, since when and by whom. Both copies of the state are set
    // because Update stores the row's.
    void MarkRunning(CameraView& c) {
        c.state = kCameraRunning;
        c.row.state = kCameraRunning;
        c.row.attempts += 1;
        c.note.by = runner_.holder_;
        c.note.startedMs = record::NowUtcMs();
        c.note.endedMs = 0;
        runner_.Update(c);
    }

    Runner& runner_;
    std::string bus_;
    std::string phase_;
    std::map<int, CameraView> cameras_;
    std::set<int> confirmedIds_;
    std::atomic<bool> lost_{false};
};

// One failed canary stops the campaign at once. Later, the limit decides: with 2 allowed failures
// the third stops it, with 0 the first does, and a negative limit switches the check off.
void Runner::JudgeFailure(const CameraView& failed, const std::string& phase) {
    const std::string where =
        "camera " + std::to_string(failed.row.place.rs485Id) + " at " + failed.note.bus;
    if (phase == kCampaignCanary) {
        const std::string why = "canary " + where + " failed (" + failed.note.reason +
                                "); nothing was sent to the other cameras";
        SetState(std::string(kCampaignStopped) + ": " + why);
        Warn("campaign " + campaign_.name + " stopped: " + why + ".");
        return;
    }
    if (plan_.maxFailures < 0) return;
    Snapshot snap;
    if (!Load(&snap)) return;
    // The count comes from the record, so failures that other runners wrote are included.
    const auto failures =
        std::count_if(snap.cameras.begin(), snap.cameras.end(),
                      [](const CameraView& c) { return c.state == kCameraFailed; });
    // A campaign already stopped keeps its first reason, and the warning is not given twice.
    if (failures <= plan_.maxFailures || StateWord(snap.state) == kCampaignStopped) return;
    const std::string why =
        Plural(static_cast<size_t>(failures), "camera") + " failed, more than --max-failures " +
        std::to_string(plan_.maxFailures) + "; the cameras under way finish, no other starts";
    // Only the state changes here; no session is stopped. Downloads under way run to their end,
    // and each bus learns of the stop at its next BusWatch::Begin.
    SetState(std::string(kCampaignStopped) + ": " + why);
    Warn("campaign " + campaign_.name + " stopped: " + why + ".");
}

// Upgrades one bus whose lease this runner holds. The order of the IDs built here is the order in
// which the session visits the cameras.
void Runner::RunBus(const std::string& bus, const std::string& phase, uint64_t takenAt) {
    Snapshot snap;
    // Needs a look begun after the bus was taken. An older one could miss what the previous holder
    // wrote last and send a camera its image a second time.
    if (!Recent(&snap, takenAt)) return;
    const PlanBus* planBus = plan_.Bus(bus);
    if (!planBus) return;
    // A camera cut short goes first: it sits in its loader until it has a whole image.
    std::vector<const CameraView*> order;
    for (const auto& c : snap.cameras)
        if (c.note.bus == bus && c.state == kCameraCutShort && Takes(c, phase)) order.push_back(&c);
    for (const auto& c : snap.cameras) {
        if (c.note.bus != bus || c.state == kCameraCutShort) continue;
        // Once a bus is visited in the running phase, cameras that others did are checked along
        // the way, even if this run was not asked to verify them.
        if (Takes(c, phase) || (phase == kCampaignRunning && NeedsConfirming(c)))
            order.push_back(&c);
    }
    // Can happen although the bus seemed to have work: another runner may have finished it between
    // the look that picked it and the lease.
    if (order.empty()) return;
    std::map<int, CameraView> cameras;
    // A copy, since the plan's own target keeps its full list of IDs. The pointers in order lead
    // into snap, which must stay unchanged until this loop has copied the cameras.
    DvrTarget target = planBus->target;
    target.connect.ids.clear();
    for (const CameraView* c : order) {
        target.connect.ids.push_back(c->row.place.rs485Id);
        cameras[c->row.place.rs485Id] = *c;
    }
    target.keys.acceptNew = options_.acceptNewKeys;
    FleetRequest request;
    request.operation = Operation::kUpgrade;
    request.recorder = recorder_.get();
    request.upgrade = upgrade_;
    request.password = options_.password;
    request.out = options_.out;
    BusWatch watch(*this, bus, phase, std::move(cameras));
    // The bus's key goes along because Heartbeat uses the same key to stop this session when the
    // lease cannot be renewed. The watch lives on this stack frame and has to outlast the call.
    RunTarget(target, request, true, sessions_, &watch, bus);
}

void Runner::Heartbeat() {
    // A third of the lease, so one missed renewal still leaves time for another: a 30 s lease is
    // renewed every 10 s. The floor of 200 ms keeps a very short lease from turning this into a
    // busy loop.
    const uint32_t every = std::max<uint32_t>(options_.leaseSeconds * 1000 / 3, 200);
    RealClock& clock = beat_;
    while (!over_.load()) {
        clock.SleepUntil([&] { return over_.load(); }, every);
        if (over_.load()) return;
        std::set<std::string> held;
        {
            // Works from a copy so that the lock is free between two buses and the workers can
            // take or release theirs meanwhile.
            std::lock_guard lock(heldMutex_);
            held = held_;
        }
        for (const auto& bus : held) {
            // Under the lock, so that a bus just released is never taken again by its renewal.
            std::lock_guard lock(heldMutex_);
            if (!held_.count(bus)) continue;
            bool taken = false;
            const int64_t now = record::NowUtcMs();
            const int64_t leaseMs = int64_t{options_.leaseSeconds} * 1000;
            const BusLease lease{campaign_.id, bus, holder_, now + leaseMs};
            const RecordStatus st =
                store_.Do([&](RecordStore& s) { return s.TakeBusLease(lease, now, &taken); });
            // With a 30 s lease last renewed at 0 s, a record error at 10 s is let pass, since the
            // next try at 20 s is still within the lease. An error at 20 s is not, as the next try
            // would come at 30 s, so the session stops while the lease still holds. A refusal by
            // the record stops it without any such grace.
            if (st.ok() && taken) {
                renewed_[bus] = now;
                continue;
            }
            // The record out of reach: tried again until the lease would run out.
            if (!st.ok() && now + every < renewed_[bus] + leaseMs) continue;
            // Another runner may take the bus from now on: this one must not go on with it.
            Warn("[" + bus + "] the lease on this bus could not be renewed" +
                 (st.ok() ? std::string(" (another runner holds it)") : ": " + st.error) +
                 "; stopping its camera.");
            sessions_.Stop(bus);
        }
    }
}

// Each worker repeats the same steps: look, take the first free bus with work, run it, release it.
// With nothing to take it moves the campaign to its next phase, ends it, or waits for others. It
// leaves when the campaign is over or the record cannot be read.
void Runner::Work() {
    while (!Stopping()) {
        Snapshot snap;
        if (!Recent(&snap)) return;
        const std::string word = StateWord(snap.state);
        if (word == kCampaignStopped || word == kCampaignFinished) return;
        if (word != kCampaignCanary && word != kCampaignRunning) return;
        const int64_t now = record::NowUtcMs();
        std::string taken;
        uint64_t takenAt = 0;
        for (const auto& bus : plan_.buses) {
            {
                std::lock_guard lock(heldMutex_);
                // A first check, to pass over buses of this runner's other workers before the
                // costlier tests. The lock is let go again here, so the answer can be out of date
                // by the time of the take.
                if (held_.count(bus.key)) continue;
            }
            if (HeldByOther(snap.leases, bus.key, holder_, now) || !HasWork(snap, bus.key, word))
                continue;
            bool got = false;
            const BusLease lease{campaign_.id, bus.key, holder_,
                                 now + int64_t{options_.leaseSeconds} * 1000};
            std::lock_guard lock(heldMutex_);
            // The check that counts. The lease names the process and not the thread, and the
            // heartbeat renews by taking it again, so the record would not refuse a second worker
            // of this runner. Only held_, checked and filled under one lock, keeps two workers off
            // the same bus.
            if (held_.count(bus.key)) continue;
            const RecordStatus st =
                store_.Do([&](RecordStore& s) { return s.TakeBusLease(lease, now, &got); });
            if (!st.ok()) {
                Warn("the record: " + st.error);
                return;
            }
            // Not got means that another runner was quicker since the look; the loop then tries
            // the next bus.
            if (got) {
                held_.insert(bus.key);
                renewed_[bus.key] = now;
                taken = bus.key;
                // Numbered after the lease was granted, so RunBus accepts only a look that began
                // while the bus was already this runner's.
                takenAt = NextMoment();
                break;
            }
        }
        if (!taken.empty()) {
            RunBus(taken, word, takenAt);
            // The release and the erase share one lock. Between them, a heartbeat would still find
            // the bus in held_ and take back the lease just given up.
            std::lock_guard lock(heldMutex_);
            store_.Do(
                [&](RecordStore& s) { return s.ReleaseBusLease(campaign_.id, taken, holder_); });
            held_.erase(taken);
            Forget();  // what this bus did is to be seen by the next look
            continue;
        }
        // Nothing to take: done, the next phase, or others still at work.
        bool open = false;
        for (const auto& c : snap.cameras) {
            if (word == kCampaignCanary && !c.note.canary) continue;
            // A running camera counts as open too: it may be another runner's, and it can still
            // end as cut short and need another turn.
            if (c.state == kCameraWaiting || c.state == kCameraCutShort ||
                c.state == kCameraRunning)
                open = true;
        }
        bool busy;
        {
            std::lock_guard lock(heldMutex_);
            // The look may be up to half a second old, so this runner's own buses are asked about
            // directly before the phase is declared over.
            busy = !held_.empty();
        }
        if (!open && !busy) {
            // A failed canary is not open either, but JudgeFailure stops the campaign for it, and
            // SetState does not turn a stopped campaign into a running one.
            if (word == kCampaignCanary) {
                Say("the canary passed; the other cameras follow");
                SetState(kCampaignRunning);
                Forget();
                continue;
            }
            // No camera is open at this point, so HasWork can be true only for done cameras that
            // still need confirming. The campaign must not be called finished while another runner
            // holds the bus they are on.
            bool confirmLeft = false;
            for (const auto& bus : plan_.buses)
                confirmLeft = confirmLeft || HasWork(snap, bus.key, word);
            if (!confirmLeft) {
                const auto failed =
                    std::count_if(snap.cameras.begin(), snap.cameras.end(),
                                  [](const CameraView& c) { return c.state == kCameraFailed; });
                // Failures do not keep a campaign from finishing; they are told after the word, as
                // in ": 2 cameras failed", which StateWord leaves out again when states are
                // compared.
                SetState(failed == 0
                             ? std::string(kCampaignFinished)
                             : std::string(kCampaignFinished) + ": " +
                                   Plural(static_cast<size_t>(failed), "camera") + " failed");
                return;
            }
        }
        idle_.SleepUntil([&] { return Stopping(); }, kIdleLookMs);
    }
}

// An interruption outranks everything else. Failures that share one code give that code, and
// different ones give kExitSeveralFailures. They are read from the record, so other runners'
// failures count too. Without any failure, only a finished campaign is a success; one stopped or
// left open is not.
int Runner::ExitCode() {
    if (interrupted_.load()) return kExitInterrupted;
    Snapshot snap;
    if (!Load(&snap)) return kExitUsage;
    std::set<int> codes;
    for (const auto& c : snap.cameras)
        if (c.state == kCameraFailed)
            codes.insert(c.note.exitCode == 0 ? kExitTransferFailed : c.note.exitCode);
    const std::string word = StateWord(snap.state);
    if (codes.empty()) return word == kCampaignFinished ? kExitOk : kExitTransferFailed;
    return codes.size() == 1 ? *codes.begin() : kExitSeveralFailures;
}

int Runner::Go(bool verifyDone) {
    verifyDone_ = verifyDone;
    StopSignals stops([&] { return sessions_.Downloading(); },
                      [&] {
                          // Kept apart from stopping_ because the exit code and the closing line
                          // ask for it: they must tell an interrupted run from one that came to
                          // its end.
                          interrupted_ = true;
                          StopEverything();
                      },
                      "interrupted; closing the ports and logging out of every DVR.", stderr);
    if (options_.openRecorder) recorder_ = options_.openRecorder();
    // Started before the planning, because the plan's lease needs renewing as well while slow
    // buses are scanned.
    std::thread heartbeat([&] { Heartbeat(); });
    bool planned = true;
    Snapshot snap;
    if (Load(&snap) && StateWord(snap.state) == kCampaignPlanning) {
        // One planner at a time: the others wait for its plan.
        for (;;) {
            bool got = false;
            const int64_t now = record::NowUtcMs();
            const BusLease lease{campaign_.id, kPlanLeaseKey, holder_,
                                 now + int64_t{options_.leaseSeconds} * 1000};
            // The status is not looked at: a failed take leaves got false, and the Load below then
            // decides between waiting and giving up.
            store_.Do([&](RecordStore& s) { return s.TakeBusLease(lease, now, &got); });
            if (got) {
                {
                    std::lock_guard lock(heldMutex_);
                    held_.insert(kPlanLeaseKey);
                    renewed_[kPlanLeaseKey] = now;
                }
                // Looked at again now that the lease is held: the previous planner may have
                // finished between the last look and this take, and its plan must not be made
                // twice.
                if (Load(&snap) && StateWord(snap.state) == kCampaignPlanning)
                    planned = PlanBuses();
                // Released also when the planning was cut short, so that a waiting runner can take
                // over at once instead of after the lease has run out.
                std::lock_guard lock(heldMutex_);
                store_.Do([&](RecordStore& s) {
                    return s.ReleaseBusLease(campaign_.id, kPlanLeaseKey, holder_);
                });
                held_.erase(kPlanLeaseKey);
                break;
            }
            // Another runner has finished the plan, or the record is out of reach; either way
            // there is nothing left to wait for.
            if (!Load(&snap) || StateWord(snap.state) != kCampaignPlanning) break;
            idle_.SleepUntil([&] { return Stopping(); }, kIdleLookMs);
            if (Stopping()) break;
        }
    }
    if (planned && !Stopping()) {
        if (Load(&snap) && StateWord(snap.state) == kCampaignCanary) {
            std::string first;
            for (const auto& c : snap.cameras)
                if (c.note.canary)
                    first += (first.empty() ? "" : ", ") + c.note.bus + " camera " +
                             std::to_string(c.row.place.rs485Id);
            Say("canary first, alone: " + first);
        }
        std::vector<std::thread> workers;
        for (int j = 0; j < std::max(1, options_.jobs); ++j) workers.emplace_back([&] { Work(); });
        for (auto& w : workers) w.join();
    }
    // The flag has to be up before the wake, or the heartbeat would find nothing changed and sleep
    // on, holding up the join for as much as a third of a lease.
    over_ = true;
    beat_.Wake();
    heartbeat.join();
    // Only now, with all workers joined, can no session add anything more to the recorder.
    if (recorder_) recorder_->Flush();

    const int rc = ExitCode();
    if (Load(&snap)) {
        const CampaignSummary s = Summarise(plan_, snap.cameras, record::NowUtcMs());
        std::string counts;
        for (const auto& [state, n] : s.counts)
            counts += (counts.empty() ? "" : ", ") + state + " " + std::to_string(n);
        const std::string word = StateWord(snap.state);
        // The counts before this cover the whole campaign, whoever did the work; this number is
        // for the present process alone and leaves out cameras it merely confirmed.
        counts += "; upgraded by this run: " + std::to_string(upgraded_.load());
        if (interrupted_.load()) {
            Say("interrupted (" + counts + "). Resume it with: kestrune-cli campaign resume " +
                campaign_.name);
        } else {
            Say(word + (StateReason(snap.state).empty() ? "" : ": " + StateReason(snap.state)) +
                " (" + counts + ")");
        }
    }
    return rc;
}

// The image of a campaign being resumed, checked against the SHA-256 its plan began with.
std::string PrepareResumeImage(const Campaign& campaign, const CampaignPlan& plan,
                               UpgradeOptions* upgrade) {
    // Only the image's path, the loader flag and the digest come back from the record. With the
    // digest given explicitly, an image file changed since the start is refused, so a campaign
    // cannot end up with two different images on its cameras.
    upgrade->firmware = plan.image;
    upgrade->loaderUpgrade = plan.loaderUpgrade;
    upgrade->firmwareDigest.kind = DigestSource::Kind::kDigest;
    upgrade->firmwareDigest.digest = campaign.imageSha256;
    if (auto refusal = PrepareImages(*upgrade); !refusal.empty())
        return "the campaign's image " + plan.image + ": " + refusal;
    return {};
}

// Gives its own warning for each way to fail, so callers only return an exit code. The campaign is
// copied out last, once its plan has been parsed.
bool LoadCampaign(RecordStore& store, const std::string& name, Campaign* campaign,
                  CampaignPlan* plan) {
    std::optional<Campaign> found;
    if (auto st = store.GetCampaign(name, &found); !st.ok()) {
        Warn("the record (" + store.Where() + "): " + st.error);
        return false;
    }
    if (!found) {
        Warn("no campaign named '" + name + "' in the record " + store.Where() +
             "; 'kestrune-cli campaign list' shows those there are.");
        return false;
    }
    std::string error;
    if (!ParsePlan(found->plan, plan, &error)) {
        Warn("campaign " + name + ": " + error);
        return false;
    }
    *campaign = *found;
    return true;
}

// Much the same look as Runner::Load takes, for the commands that use the store from one thread
// and need no lock.
bool Views(RecordStore& store, const Campaign& campaign, std::vector<CameraView>* views,
           std::vector<BusLease>* leases) {
    std::vector<CampaignCamera> rows;
    RecordStatus st = store.CampaignCameras(campaign.id, &rows);
    if (st.ok()) st = store.BusLeases(campaign.id, leases);
    if (!st.ok()) {
        Warn("the record (" + store.Where() + "): " + st.error);
        return false;
    }
    *views = ViewCameras(rows, *leases, record::NowUtcMs());
    return true;
}

}  // namespace

int StartCampaign(RecordStore& store, CampaignStart& start, const CampaignRunner& runner) {
    // The image must have been read and checked by PrepareImages before; its bytes and SHA-256 go
    // into the plan here, and the file is not read again.
    const FirmwareImage* image = start.upgrade.firmwareImage.get();
    if (!image) {
        Warn("campaign " + start.name + ": the image was not read.");
        return kExitFileRefused;
    }
    CampaignPlan plan;
    std::error_code ec;
    // Made absolute because a resume may be started from another folder and has to find the same
    // file. The password files below are treated alike for the same reason.
    plan.image = std::filesystem::absolute(start.upgrade.firmware, ec).lexically_normal().string();
    plan.imageSize = image->bytes.size();
    plan.sums = start.sums;
    plan.loaderUpgrade = start.upgrade.loaderUpgrade;
    plan.canary = start.canary;
    plan.maxFailures = start.maxFailures;
    plan.jobs = runner.jobs;
    plan.cameraMs = ExpectedDownloadMs({plan.imageSize}, false);
    for (size_t i = 0; i < start.targets.size(); ++i) {
        PlanBus bus;
        bus.key = start.targets[i].name;
        bus.target = start.targets[i];
        const bool coax = bus.target.connect.dvrPort == "CoC";
        // Only a bus off the coax port whose IDs were not given is scanned. The list of flags may
        // be shorter than the targets: with 3 targets and 2 flags, the third counts as not given.
        bus.scan = !coax && !(i < start.idsGiven.size() && start.idsGiven[i]);
        if (!bus.target.passwordFile.empty()) {
            bus.target.passwordFile =
                std::filesystem::absolute(bus.target.passwordFile, ec).lexically_normal().string();
        }
        plan.buses.push_back(bus);
    }
    Campaign campaign;
    campaign.name = start.name;
    campaign.imageName = std::filesystem::path(plan.image).filename().string();
    campaign.imageSha256 = image->checksum.sha256;
    campaign.state = kCampaignPlanning;
    campaign.plan = PlanText(plan);
    campaign.createdMs = record::NowUtcMs();
    campaign.changedMs = campaign.createdMs;
    std::optional<Campaign> existing;
    // Asked before adding, so that a name in use gets a message that says how to resume. If this
    // lookup itself fails, the add is skipped and its error is the one reported below.
    RecordStatus st = store.GetCampaign(start.name, &existing);
    if (st.ok() && existing) {
        Warn("a campaign named '" + start.name + "' is in the record already (" +
             StateWord(existing->state) + "): resume it with 'kestrune-cli campaign resume " +
             start.name + "', or give the new one another name.");
        return kExitUsage;
    }
    // Also fills in campaign.id, which the Runner needs for its leases and camera rows; it must be
    // built after this.
    if (st.ok()) st = store.AddCampaign(campaign, &campaign.id);
    if (!st.ok()) {
        Warn("the campaign cannot be kept in the record " + store.Where() + ": " + st.error);
        return kExitUsage;
    }
    std::fprintf(runner.out, "campaign %s: %s, %s, in the record %s\n", start.name.c_str(),
                 campaign.imageName.c_str(), Plural(plan.buses.size(), "bus").c_str(),
                 store.Where().c_str());
    Runner run(store, campaign, plan, start.upgrade, runner);
    return run.Go(false);
}

int ResumeCampaign(RecordStore& store, const std::string& name, const CampaignRunner& runner) {
    Campaign campaign;
    CampaignPlan plan;
    if (!LoadCampaign(store, name, &campaign, &plan)) return kExitUsage;
    UpgradeOptions upgrade;
    // Checked before the record is touched, so a refused image leaves the campaign's state and its
    // failed cameras as they were.
    if (auto refusal = PrepareResumeImage(campaign, plan, &upgrade); !refusal.empty()) {
        Warn(refusal);
        return kExitFileRefused;
    }
    const std::string word = StateWord(campaign.state);
    bool verifyDone = false;
    // A campaign in any other state is simply joined: it was interrupted, or other runners are at
    // work on it now, and its rows are left alone.
    if (word == kCampaignStopped || word == kCampaignFinished) {
        // Resumed on purpose: the failed cameras get another turn, and every camera done is
        // looked at again.
        std::vector<CameraView> views;
        std::vector<BusLease> leases;
        if (!Views(store, campaign, &views, &leases)) return kExitUsage;
        bool canaryPassed = true;
        for (auto& v : views) {
            // Tested before the reset below. Any marked camera that is not done, whether failed or
            // still waiting, sends the campaign back to its canary phase.
            if (v.note.canary && v.state != kCameraDone) canaryPassed = false;
            if (v.state != kCameraFailed) continue;
            v.row.state = kCameraWaiting;
            v.note.reason = "failed before (" + v.note.reason + "); tried again";
            v.row.note = NoteText(v.note);
            store.UpdateCampaignCamera(v.row);
        }
        const std::string next =
            canaryPassed || plan.canary == 0 ? kCampaignRunning : kCampaignCanary;
        std::fprintf(runner.out, "campaign %s: was %s; resumed (%s)\n", name.c_str(),
                     campaign.state.c_str(), next.c_str());
        // Written straight to the store, because Runner::SetState would refuse to lead a campaign
        // out of its stopped state.
        store.SetCampaignState(campaign.id, next, record::NowUtcMs());
        // Only after a finished campaign is a bus visited just to verify its done cameras. After a
        // stopped one they are checked only where the bus is run for other cameras anyway.
        verifyDone = word == kCampaignFinished;
    } else {
        std::fprintf(runner.out, "campaign %s: resumed (%s)\n", name.c_str(), word.c_str());
    }
    CampaignRunner options = runner;
    Runner run(store, campaign, plan, upgrade, options);
    return run.Go(verifyDone);
}

// Takes no lease and changes nothing in the record, so it can be asked while runners are at work.
int CampaignStatus(RecordStore& store, const std::string& name, std::FILE* out) {
    Campaign campaign;
    CampaignPlan plan;
    if (!LoadCampaign(store, name, &campaign, &plan)) return kExitUsage;
    std::vector<CameraView> views;
    std::vector<BusLease> leases;
    if (!Views(store, campaign, &views, &leases)) return kExitUsage;
    std::fputs(StatusText(campaign, plan, views, leases, record::NowUtcMs()).c_str(), out);
    return kExitOk;
}

int ListCampaigns(RecordStore& store, std::FILE* out) {
    std::vector<Campaign> campaigns;
    if (auto st = store.CampaignList(&campaigns); !st.ok()) {
        Warn("the record (" + store.Where() + "): " + st.error);
        return kExitUsage;
    }
    if (campaigns.empty())
        std::fprintf(out, "no campaign in the record %s\n", store.Where().c_str());
    for (const auto& c : campaigns) {
        // Only the state's word is shown; a reason after it would break the columns.
        std::fprintf(out, "%-24s %-10s %s  %s\n", c.name.c_str(), StateWord(c.state).c_str(),
                     record::UtcText(c.createdMs).c_str(), c.imageName.c_str());
    }
    return kExitOk;
}

int WriteCampaignReport(RecordStore& store, const std::string& name, const std::string& htmlFile,
                        std::FILE* out) {
    Campaign campaign;
    CampaignPlan plan;
    if (!LoadCampaign(store, name, &campaign, &plan)) return kExitUsage;
    std::vector<CameraView> views;
    std::vector<BusLease> leases;
    if (!Views(store, campaign, &views, &leases)) return kExitUsage;
    const std::string html = ReportHtml(campaign, plan, views, record::NowUtcMs());
    // Written beside the target and renamed at the end, so a failed write leaves an earlier report
    // intact and nobody opens half a page. Being in the same folder also keeps the rename within
    // one file system.
    const std::string partial = htmlFile + ".part";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << html;
        // The flush brings out errors such as a full disk while they can still be reported; the
        // destructor would swallow them. The block then closes the file before the rename, which
        // Windows may refuse for an open one.
        if (!file.flush()) {
            Warn("cannot write " + partial + ": check the folder and its permissions.");
            return kExitUsage;
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, htmlFile, ec);
    if (ec) {
        Warn("cannot write " + htmlFile + ": " + ec.message());
        return kExitUsage;
    }
    std::fprintf(out, "campaign %s: report written to %s\n", name.c_str(), htmlFile.c_str());
    return kExitOk;
}

}  // namespace kes::cli
