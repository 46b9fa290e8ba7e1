// A campaign as the record keeps it: its settings and buses (the campaign row's plan), each
// camera's account (a campaign camera's note), the states, and what a status or a report
// makes of them. No link and no store here: text in, text out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/DvrTarget.h"
#include "record/RecordStore.h"

namespace kes::cli {

// The campaign's states (the word before any ": reason" in its state text).
inline constexpr char kCampaignPlanning[] = "planning";
inline constexpr char kCampaignCanary[] = "canary";
inline constexpr char kCampaignRunning[] = "running";
inline constexpr char kCampaignStopped[] = "stopped";
inline constexpr char kCampaignFinished[] = "finished";

// A camera's states in a campaign.
inline constexpr char kCameraWaiting[] = "waiting";
inline constexpr char kCameraRunning[] = "running";
inline constexpr char kCameraDone[] = "done";
inline constexpr char kCameraFailed[] = "failed";
// Its download was stopped (Ctrl-C), or it was running when its runner vanished.
inline constexpr char kCameraCutShort[] = "cut short";

// The lease that keeps a second runner from planning at the same time.
inline constexpr char kPlanLeaseKey[] = "(plan)";

struct PlanBus {
    std::string key;  // the inventory's name of the DVR entry
    DvrTarget target;
    bool scan = false;  // its cameras come from a scan of IDs 1 to 255
};

struct CampaignPlan {
    std::string image;  // the image's absolute path
    uint64_t imageSize = 0;
    std::string sums;  // the SHA256SUMS it was checked against; empty: none given
    bool loaderUpgrade = false;
    int canary = 0;
    int maxFailures = -1;  // -1: no limit
    int jobs = 4;
    uint64_t cameraMs = 0;  // how long one camera's download takes, by the download's plan
    std::vector<PlanBus> buses;

    const PlanBus* Bus(const std::string& key) const;
};

std::string PlanText(const CampaignPlan& plan);
// False with the reason when the text is not a plan this build reads.
bool ParsePlan(const std::string& text, CampaignPlan* plan, std::string* error);

// What the campaign keeps of a camera beyond its state.
struct CameraNote {
    std::string bus;
    int position = 0;  // its place in the campaign's order
    bool canary = false;
    std::string type;
    std::string before;  // the version read when the campaign was planned
    std::string after;   // the version read after its upgrade
    std::string reason;  // why it failed or was cut short
    int exitCode = 0;
    std::string by;  // the runner that last worked on it
    int64_t startedMs = 0;
    int64_t endedMs = 0;
};

std::string NoteText(const CameraNote& note);
CameraNote ParseNote(const std::string& text);

// "stopped: why" -> "stopped" and "why".
std::string StateWord(const std::string& state);
std::string StateReason(const std::string& state);

// One camera as a status or a report shows it.
struct CameraView {
    record::CampaignCamera row;
    CameraNote note;
    // The state to show: a camera left running by a runner that no longer holds its bus was
    // cut short.
    std::string state;
};

// The cameras in campaign order, their shown states judged against the leases at nowMs.
std::vector<CameraView> ViewCameras(const std::vector<record::CampaignCamera>& rows,
                                    const std::vector<record::BusLease>& leases, int64_t nowMs);

// Whether the lease of this bus is held by someone other than holder at nowMs.
bool HeldByOther(const std::vector<record::BusLease>& leases, const std::string& busKey,
                 const std::string& holder, int64_t nowMs);

struct CampaignSummary {
    std::map<std::string, int> counts;  // by shown state
    int64_t msLeft = 0;                 // by the download's plan
    std::vector<const CameraView*> failures;
};

// The time left: each bus's cameras one after another, the plan's jobs buses at once.
CampaignSummary Summarise(const CampaignPlan& plan, const std::vector<CameraView>& cameras,
                          int64_t nowMs);

// The status for a person: state, counts, time left, failures, leases.
std::string StatusText(const record::Campaign& campaign, const CampaignPlan& plan,
                       const std::vector<CameraView>& cameras,
                       const std::vector<record::BusLease>& leases, int64_t nowMs);

// The whole report: one HTML file with nothing from elsewhere and no script.
std::string ReportHtml(const record::Campaign& campaign, const CampaignPlan& plan,
                       const std::vector<CameraView>& cameras, int64_t nowMs);

// The main version of a version text ("1.2.3" of "Main - v1.2.3 ,   Loader - v1.0.4B"), else
// the text itself; "unknown" when empty.
std::string MainVersion(const std::string& versionText);

}  // namespace kes::cli
