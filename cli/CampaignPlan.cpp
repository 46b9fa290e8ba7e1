/*
 * Turns a campaign's plan and its cameras' notes into JSON text for the record and back, and
 * builds the plain-text status and the HTML report from them. The text pairs are PlanText with
 * ParsePlan and NoteText with ParseNote, which must agree on key names. For display, ViewCameras
 * comes first: it joins each stored row with its note and judges the state against the leases.
 * Summarise, StatusText and ReportHtml then work on those views and not on the rows' own states.
 * Nothing here keeps state between calls, and the time is passed in as nowMs wherever it matters.
 */
#include "cli/CampaignPlan.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "camera/FirmwareDownload.h"
#include "cli/CameraSession.h"
#include "record/Schema.h"

namespace kes::cli {
namespace {

using Json = nlohmann::json;

// Texts from cameras and files may hold any byte; the record's text stays readable.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Reads one key leniently: an absent key, a null and a value of the wrong type all give the
// fallback. One odd field therefore costs only itself and not the whole plan or note, and the
// caller is not told that the fallback was used.
template <typename T>
T Get(const Json& j, const char* key, T fallback) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const Json::exception&) {
        return fallback;
    }
}

// Escapes text for the report in a single pass, so an ampersand it has just written is not escaped
// again. Both kinds of quote are covered, which lets the result stand inside an attribute value as
// well as between tags.
std::string Html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 letters,
            // would compare as negative and be turned into spaces. Tabs and line breaks become
            // spaces too.
            default:
                // Control characters have no place in a page; a camera may send them.
                out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// On the coax port the channel is what tells one camera line from another, so channel 3 reads "CoC
// CH3"; other ports go by their own name.
std::string BusPort(const PlanBus& bus) {
    const auto& c = bus.target.connect;
    return c.dvrPort == "CoC" ? "CoC CH" + std::to_string(c.channel) : c.dvrPort;
}

}  // namespace

// The first bus with this key, or null when the plan has none. The pointer leads into buses, so it
// holds only until that vector is changed or destroyed.
const PlanBus* CampaignPlan::Bus(const std::string& key) const {
    for (const auto& b : buses)
        if (b.key == key) return &b;
    return nullptr;
}

// Writes the settings a later run needs to take the campaign up again. For the password only the
// path of its file is written, not the password itself.
std::string PlanText(const CampaignPlan& plan) {
    Json buses = Json::array();
    for (const auto& b : plan.buses) {
        const DvrTarget& t = b.target;
        // A null for ids marks a bus to be scanned, which ParsePlan turns back into scan. An empty
        // array would mean something else: a bus with a fixed list that holds no IDs.
        buses.push_back({{"key", b.key},
                         {"address", t.address},
                         {"user", t.connect.user},
                         {"port", t.connect.dvrPort},
                         {"channel", t.connect.channel},
                         {"rev", t.connect.rev},
                         {"ids", b.scan ? Json() : Json(t.connect.ids)},
                         {"password_file", t.passwordFile},
                         {"fingerprint", t.keys.fingerprint}});
    }
    return Dump({{"image", plan.image},
                 {"image_size", plan.imageSize},
                 {"sums", plan.sums},
                 {"loader_upgrade", plan.loaderUpgrade},
                 {"canary", plan.canary},
                 {"max_failures", plan.maxFailures},
                 {"jobs", plan.jobs},
                 {"camera_ms", plan.cameraMs},
                 {"buses", buses}});
}

// Fills *plan only after the whole text has been read, so on failure the caller's plan is as it
// was and *error is set. Settings that are missing take defaults; a missing bus list, or a bus
// without key or address, fails the plan.
bool ParsePlan(const std::string& text, CampaignPlan* plan, std::string* error) {
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // test catches.
    const Json j = Json::parse(text, nullptr, false);
    // The order of the tests counts: looking up "buses" with [] on a const value is only defined
    // for an object that has the key.
    if (j.is_discarded() || !j.is_object() || !j.contains("buses") || !j["buses"].is_array()) {
        *error = "the campaign's plan in the record cannot be read (a later program's?)";
        return false;
    }
    CampaignPlan p;
    p.image = Get<std::string>(j, "image", "");
    p.imageSize = Get<uint64_t>(j, "image_size", 0);
    p.sums = Get<std::string>(j, "sums", "");
    p.loaderUpgrade = Get<bool>(j, "loader_upgrade", false);
    p.canary = Get<int>(j, "canary", 0);
    p.maxFailures = Get<int>(j, "max_failures", -1);
    // At least one bus at a time: a stored 0 or -2 becomes 1.
    p.jobs = std::max(1, Get<int>(j, "jobs", 4));
    p.cameraMs = Get<uint64_t>(j, "camera_ms", 0);
    for (const auto& b : j["buses"]) {
        // An entry that is not an object is passed over, while an object that lacks its key or
        // address ends the reading with an error.
        if (!b.is_object()) continue;
        PlanBus bus;
        bus.key = Get<std::string>(b, "key", "");
        DvrTarget& t = bus.target;
        // The name is not stored on its own; the bus key serves as both.
        t.name = bus.key;
        t.address = Get<std::string>(b, "address", "");
        t.connect.user = Get<std::string>(b, "user", t.connect.user);
        t.connect.dvrPort = Get<std::string>(b, "port", t.connect.dvrPort);
        t.connect.channel = Get<int>(b, "channel", 1);
        t.connect.rev = Get<int>(b, "rev", 2);
        // A missing ids counts as null and so as a scan.
        bus.scan = !b.contains("ids") || b["ids"].is_null();
        if (!bus.scan) t.connect.ids = Get<std::vector<int>>(b, "ids", {});
        t.passwordFile = Get<std::string>(b, "password_file", "");
        t.keys.fingerprint = Get<std::string>(b, "fingerprint", "");
        if (bus.key.empty() || t.address.empty()) {
            *error = "the campaign's plan names a DVR without a name or an address";
            return false;
        }
        p.buses.push_back(bus);
    }
    *plan = p;
    return true;
}

// The times are stored as "started" and "ended", without the fields' Ms. A key renamed here must
// be renamed in ParseNote as well, or the value silently reads back as its default.
std::string NoteText(const CameraNote& n) {
    return Dump({{"bus", n.bus},
                 {"position", n.position},
                 {"canary", n.canary},
                 {"type", n.type},
                 {"before", n.before},
                 {"after", n.after},
                 {"reason", n.reason},
                 {"exit_code", n.exitCode},
                 {"by", n.by},
                 {"started", n.startedMs},
                 {"ended", n.endedMs}});
}

// Has no way to report failure: text that is not a JSON object gives a default note, with an empty
// bus and position 0. ViewCameras then sorts that camera to the front and finds no lease for it
// under its real bus.
CameraNote ParseNote(const std::string& text) {
    CameraNote n;
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return n;
    n.bus = Get<std::string>(j, "bus", "");
    n.position = Get<int>(j, "position", 0);
    n.canary = Get<bool>(j, "canary", false);
    n.type = Get<std::string>(j, "type", "");
    n.before = Get<std::string>(j, "before", "");
    n.after = Get<std::string>(j, "after", "");
    n.reason = Get<std::string>(j, "reason", "");
    n.exitCode = Get<int>(j, "exit_code", 0);
    n.by = Get<std::string>(j, "by", "");
    n.startedMs = Get<int64_t>(j, "started", 0);
    n.endedMs = Get<int64_t>(j, "ended", 0);
    return n;
}

// Without a colon find gives npos, and substr then returns the whole text.
std::string StateWord(const std::string& state) { return state.substr(0, state.find(':')); }

// Splits at the first colon only, so a reason may hold colons itself: "stopped: DVR a: no answer"
// gives "DVR a: no answer". A state with nothing but spaces after the colon has an empty reason.
std::string StateReason(const std::string& state) {
    const size_t colon = state.find(':');
    if (colon == std::string::npos) return {};
    const size_t start = state.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : state.substr(start);
}

// A lease has lapsed at its very end: one that runs until 5000 no longer holds the bus at nowMs
// 5000. The holder's own lease does not count against it.
bool HeldByOther(const std::vector<record::BusLease>& leases, const std::string& busKey,
                 const std::string& holder, int64_t nowMs) {
    return std::any_of(leases.begin(), leases.end(), [&](const record::BusLease& l) {
        return l.busKey == busKey && l.holder != holder && l.leaseUntilMs > nowMs;
    });
}

std::vector<CameraView> ViewCameras(const std::vector<record::CampaignCamera>& rows,
                                    const std::vector<record::BusLease>& leases, int64_t nowMs) {
    std::vector<CameraView> views;
    views.reserve(rows.size());
    for (const auto& row : rows) {
        // The shown state starts as a copy of the row's; what follows changes only the copy, so
        // row.state still tells what the record says.
        CameraView v{row, ParseNote(row.note), row.state};
        // Running only while the runner that began it still holds the bus.
        const bool held = std::any_of(leases.begin(), leases.end(), [&](const auto& l) {
            return l.busKey == v.note.bus && l.holder == v.note.by && l.leaseUntilMs > nowMs;
        });
        // The lease must belong to the runner named in the note. If another runner has since taken
        // the bus, the camera is still shown as cut short.
        if (v.state == kCameraRunning && !held) v.state = kCameraCutShort;
        views.push_back(std::move(v));
    }
    // Stable, so cameras with equal positions stay in the order of the rows.
    std::stable_sort(views.begin(), views.end(), [](const CameraView& a, const CameraView& b) {
        return a.note.position < b.note.position;
    });
    return views;
}

// The failures in the result point into cameras, so that vector must outlive the summary and stay
// unchanged.
CampaignSummary Summarise(const CampaignPlan& plan, const std::vector<CameraView>& cameras,
                          int64_t nowMs) {
    CampaignSummary s;
    std::map<std::string, int64_t> busLeft;
    const auto perCamera = static_cast<int64_t>(plan.cameraMs);
    for (const auto& c : cameras) {
        ++s.counts[c.state];
        if (c.state == kCameraFailed) s.failures.push_back(&c);
        // Cameras that are done or failed add nothing. A running one adds what remains: with 60000
        // ms per camera and a start 45000 ms ago, 15000. Past its planned time it adds 0, and a
        // start that lies ahead of nowMs counts as just begun.
        int64_t left = 0;
        if (c.state == kCameraWaiting || c.state == kCameraCutShort)
            left = perCamera;
        else if (c.state == kCameraRunning)
            left = std::max<int64_t>(0, perCamera - std::max<int64_t>(0, nowMs - c.note.startedMs));
        busLeft[c.note.bus] += left;
    }
    int64_t longest = 0, total = 0;
    for (const auto& [bus, left] : busLeft) {
        longest = std::max(longest, left);
        total += left;
    }
    // Neither bound may be undercut: a bus works through its cameras in turn, and only jobs buses
    // run at once. With 2 jobs, buses of 180000 and 60000 ms give max(180000, 120000) = 180000;
    // four buses of 60000 ms give max(60000, 120000) = 120000.
    s.msLeft = std::max(longest, total / std::max(1, plan.jobs));
    return s;
}

// Text in which no main version is found is returned whole, so the chart gives it a row of its
// own.
std::string MainVersion(const std::string& versionText) {
    if (versionText.empty()) return "unknown";
    const VersionParts parts = SplitVersionText(versionText);
    return parts.main.empty() ? versionText : parts.main;
}

std::string StatusText(const record::Campaign& campaign, const CampaignPlan& plan,
                       const std::vector<CameraView>& cameras,
                       const std::vector<record::BusLease>& leases, int64_t nowMs) {
    const CampaignSummary s = Summarise(plan, cameras, nowMs);
    std::string text = "campaign " + campaign.name + ": " + StateWord(campaign.state);
    if (const std::string why = StateReason(campaign.state); !why.empty()) text += " (" + why + ")";
    text += "\nimage: " + campaign.imageName + ", SHA-256 " + campaign.imageSha256 +
            (plan.loaderUpgrade ? ", as a loader" : "") + "\n";
    // A limit of 0 is a real limit, stopping past the first failure allowed by none; only a
    // negative value means no limit.
    text +=
        "canary: " + (plan.canary > 0 ? std::to_string(plan.canary) + " camera(s)" : "none") +
        "; " +
        (plan.maxFailures >= 0 ? "stops past " + std::to_string(plan.maxFailures) + " failure(s)"
                               : std::string("no stop on failures")) +
        "\n";
    text += "cameras: " + std::to_string(cameras.size());
    // A fixed list and not the counts map, so that the order follows a camera's course and states
    // with no cameras show as 0.
    for (const char* state :
         {kCameraDone, kCameraRunning, kCameraWaiting, kCameraCutShort, kCameraFailed}) {
        const auto it = s.counts.find(state);
        text +=
            ", " + std::string(state) + " " + std::to_string(it == s.counts.end() ? 0 : it->second);
    }
    text += "\n";
    const std::string word = StateWord(campaign.state);
    // A campaign that has ended has no time left to tell, even if cameras were left waiting when
    // it stopped.
    if (word != kCampaignFinished && word != kCampaignStopped) {
        text += "time left: about " + DurationText(static_cast<uint64_t>(s.msLeft)) +
                " (each camera's download takes " + DurationText(plan.cameraMs) + ", " +
                std::to_string(plan.jobs) + " bus(es) at once)\n";
    }
    for (const auto& l : leases) {
        // The planning lease sits among the bus leases but names no bus, and a lapsed lease holds
        // nothing.
        if (l.busKey == kPlanLeaseKey || l.leaseUntilMs <= nowMs) continue;
        text += "bus " + l.busKey + ": held by " + l.holder + "\n";
    }
    if (!s.failures.empty()) text += "failures:\n";
    for (const CameraView* f : s.failures) {
        // The note may name a bus the plan does not have; the port then comes from the camera's
        // row.
        const PlanBus* bus = plan.Bus(f->note.bus);
        text += "  " + f->note.bus + " " + (bus ? BusPort(*bus) : f->row.place.port) + " camera " +
                std::to_string(f->row.place.rs485Id) + ": " +
                (f->note.reason.empty() ? "failed" : f->note.reason) + "\n";
    }
    return text;
}

namespace {

// Bars of how many cameras had each main version before and after, in inline SVG: one row per
// version, the "before" bar above the "after" bar.
std::string VersionChart(const std::vector<CameraView>& cameras) {
    // Each camera counts once before and once after, so both sides add up to the number of
    // cameras. One that is not done keeps its old version. Of three cameras at 1.2.3, two done at
    // 1.3.0 and one failed: 1.2.3 gets 3 and 1, 1.3.0 gets 0 and 2.
    std::map<std::string, std::pair<int, int>> counts;
    for (const auto& c : cameras) {
        ++counts[MainVersion(c.note.before)].first;
        if (c.state == kCameraDone)
            ++counts[MainVersion(c.note.after.empty() ? c.note.before : c.note.after)].second;
        else
            ++counts[MainVersion(c.note.before)].second;
    }
    int most = 1;
    for (const auto& [v, n] : counts) most = std::max({most, n.first, n.second});
    constexpr int kLabel = 160, kBar = 360, kRow = 44, kTop = 30;
    const int height = kTop + static_cast<int>(counts.size()) * kRow + 10;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" id=\"chart\" width=\"" +
        std::to_string(kLabel + kBar + 60) + "\" height=\"" + std::to_string(height) +
        "\" aria-labelledby=\"chart-title\"><title id=\"chart-title\">Cameras by "
        "main version, before and after</title>"
        "<rect x=\"0\" y=\"4\" width=\"12\" height=\"12\" class=\"before\"/>"
        "<text x=\"16\" y=\"15\">before</text>"
        "<rect x=\"80\" y=\"4\" width=\"12\" height=\"12\" class=\"after\"/>"
        "<text x=\"96\" y=\"15\">after</text>";
    int y = kTop;
    // Rows come in the map's text order, not by number: "1.10.0" stands above "1.9.0".
    for (const auto& [version, n] : counts) {
        svg += "<text x=\"0\" y=\"" + std::to_string(y + 22) + "\">" + Html(version) + "</text>";
        // Captures y by reference, so the one lambda draws in whichever row the loop has reached.
        // Widths scale to the largest count: with most at 3, a count of 1 is 120 wide and 3 fills
        // all 360.
        const auto bar = [&](int count, int dy, const char* cls) {
            const int w = count * kBar / most;
            svg += "<rect class=\"" + std::string(cls) + "\" x=\"" + std::to_string(kLabel) +
                   "\" y=\"" + std::to_string(y + dy) + "\" width=\"" + std::to_string(w) +
                   "\" height=\"16\"><title>" + cls + ": " + std::to_string(count) +
                   "</title></rect><text x=\"" + std::to_string(kLabel + w + 6) + "\" y=\"" +
                   std::to_string(y + dy + 13) + "\">" + std::to_string(count) + "</text>";
        };
        bar(n.first, 2, "before");
        bar(n.second, 20, "after");
        y += kRow;
    }
    return svg + "</svg>";
}

}  // namespace

std::string ReportHtml(const record::Campaign& campaign, const CampaignPlan& plan,
                       const std::vector<CameraView>& cameras, int64_t nowMs) {
    const CampaignSummary s = Summarise(plan, cameras, nowMs);
    // The policy blocks every load and script and allows inline style only, so a script, font or
    // linked image added to this page would not work without changing it.
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">"
        "<title>Campaign " +
        Html(campaign.name) +
        "</title><style>"
        "body{font-family:sans-serif;margin:2em;color:#222}"
        "table{border-collapse:collapse;margin-bottom:1.5em}"
        "th,td{border:1px solid #bbb;padding:.3em .6em;text-align:left}"
        "th{background:#eee}.done{color:#1a5e1a}.failed{color:#a00}"
        "svg text{font-size:13px;fill:#222}rect.before{fill:#9aa9c4}rect.after{fill:#2f7d32}"
        "</style></head><body>\n";
    h += "<h1>Campaign " + Html(campaign.name) + "</h1>\n<p id=\"state\">" +
         Html(StateWord(campaign.state));
    if (const std::string why = StateReason(campaign.state); !why.empty()) h += ": " + Html(why);
    h += "</p>\n<p>Image " + Html(campaign.imageName) + " (SHA-256 " + Html(campaign.imageSha256) +
         (plan.loaderUpgrade ? ", written as a loader" : "") + "). Started " +
         Html(record::UtcText(campaign.createdMs)) + ", this report " +
         Html(record::UtcText(nowMs)) + ".</p>\n<p>" + std::to_string(cameras.size()) + " cameras";
    // Lists only the states that occur, in alphabetical order, unlike the fixed list in
    // StatusText.
    for (const auto& [state, n] : s.counts) h += ", " + Html(state) + " " + std::to_string(n);
    h += ".</p>\n<h2>Versions before and after</h2>\n" + VersionChart(cameras) + "\n";
    // Tables follow the plan's buses. A camera whose note names none of them counts in the totals
    // and the chart but has no row.
    for (const auto& bus : plan.buses) {
        h += "<h2>" + Html(bus.key) + "</h2>\n<p>" + Html(bus.target.address) + ", " +
             Html(BusPort(bus)) + "</p>\n";
        // The rows are gathered first, so that a bus without cameras gets a sentence instead of an
        // empty table.
        std::string rows;
        for (const auto& c : cameras) {
            if (c.note.bus != bus.key) continue;
            const std::string outcome =
                c.state == kCameraFailed || c.state == kCameraCutShort
                    ? c.state + (c.note.reason.empty() ? "" : ": " + c.note.reason)
                    : c.state;
            // Only done and failed have a style of their own. The rest share "other", since "cut
            // short" with its space would be read as two class names.
            rows +=
                "<tr class=\"" +
                Html(c.state == kCameraDone || c.state == kCameraFailed ? c.state
                                                                        : std::string("other")) +
                "\"><td>" + std::to_string(c.row.place.rs485Id) + "</td><td>" + Html(c.note.type) +
                "</td><td>" + Html(c.note.before) + "</td><td>" + Html(c.note.after) + "</td><td>" +
                Html(outcome) + "</td></tr>\n";
        }
        if (rows.empty()) {
            h += "<p>No camera in the plan.</p>\n";
            continue;
        }
        h += "<table><thead><tr><th>RS485 ID</th><th>Type</th><th>Version before</th>"
             "<th>Version after</th><th>Outcome</th></tr></thead><tbody>\n" +
             rows + "</tbody></table>\n";
    }
    return h + "</body></html>\n";
}

}  // namespace kes::cli
