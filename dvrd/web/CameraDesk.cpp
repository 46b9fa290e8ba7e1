/*
 * Answers the web console's requests about a port or one camera on it. Handle picks the action
 * from the route; those that talk to a camera borrow the port, open it as a CameraLine and run as
 * coroutines that send frames and wait for replies to change the line's session state. Camera
 * types learned by version reads and scans are kept by port and ID, and a later service command
 * takes its type from there. The port goes back when the request ends, except that a started
 * upgrade keeps line and port and outlives its request.
 */
#include "dvrd/web/CameraDesk.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "camera/ImageChecksum.h"
#include "camera/ReplyParser.h"
#include "camera/ScanResolver.h"
#include "camera/ServiceCommands.h"
#include "camera/VersionForm.h"
#include "dvrd/PortDevice.h"
#include "dvrd/web/CameraLine.h"
#include "record/Schema.h"

namespace kes::dvrd::web {
namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Text from a camera may hold bytes that are not UTF-8. The default handler would throw on them;
// this one puts a replacement character in their place.
Response Answer(int status, const Json& value) {
    return JsonAnswer(status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A port held for one request: given back however the request ends, unless an upgrade has
// taken it over.
class Borrowed {
  public:
    Borrowed(PortLender& ports, int32_t port) : ports_(ports), port_(port) {}
    // line_ is empty when Take was refused or Release has moved it out, and then there is nothing
    // to give back. Otherwise the line is closed before the port is returned, so the next holder
    // does not find it still in use.
    ~Borrowed() {
        if (!line_) return;
        line_->Close();
        ports_.give(port_);
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    // The port opened as a line, or nullptr with the refusal.
    CameraLine* Take(asio::io_context& io, const std::string& holder, Response* refusal) {
        // On a refusal line_ stays empty, so the destructor does not give back a port that was
        // never lent.
        auto device = ports_.take(port_, holder, refusal);
        if (!device) return nullptr;
        line_ = std::make_shared<CameraLine>(io, std::move(device));
        line_->Start();
        return line_.get();
    }
    // The line and the port now belong to someone else (a running upgrade).
    std::shared_ptr<CameraLine> Release() { return std::move(line_); }

  private:
    PortLender& ports_;
    int32_t port_;
    std::shared_ptr<CameraLine> line_;
};

// The DVR's coax channels, CH1..CH16.
bool IsCoax(int32_t port) { return port >= 11; }

Response LineFailed(const CameraLine& line, int32_t port) {
    return Failure(503, "Port " + PortName(port) + " failed: " + line.Failure() +
                            ". Check the port's line and try again.");
}

// Asks for the model and waits until m_ReadingModel falls to 0 or kModelWait runs out. An empty
// result means that no name was learned.
asio::awaitable<std::string> ReadModel(CameraLine& line, uint8_t id, uint8_t type) {
    SessionState& s = line.state;
    {
        // The old answer is cleared and the flag raised before the frame is sent, so a quick reply
        // is not wiped out. The block ends the lock before the coroutine suspends.
        auto lock = line.Locked();
        s.m_Rs485Id = id;
        s.m_CameraType = type;
        s.m_ModelText.clear();
        // 255 stands for no variant received; Command treats anything above 9 as no answer.
        s.m_ModelVariant = 255;
        s.m_ReplyState = 0;
        s.m_ReplyLen = 0;
        s.m_ReadingModel = 1;
    }
    line.Send(BuildCommandFrame(id, cmd::kReadModel));
    co_await line.WaitFor([&s] { return s.m_ReadingModel == 0; }, kModelWait);
    auto lock = line.Locked();
    // After a timeout the flag is still 1 and has to be lowered here.
    s.m_ReadingModel = 0;
    co_return s.m_ModelText;
}

// How often a camera is asked for its version while what comes back allows no single reading.
constexpr int kVersionAsks = 3;

// Read Version, asked again while what comes back is no single text.
asio::awaitable<std::string> ReadCameraVersion(CameraLine& line, uint8_t id) {
    // The first ask is outside the loop, so three asks at most are made in all. Only an unreadable
    // answer is asked for again: silence or a failed line ends the loop at once.
    std::string text = co_await line.ReadVersion(id, kVersionWait);
    for (int ask = 1; ask < kVersionAsks && text.empty() && line.HeardNoText() && !line.Failed();
         ++ask) {
        text = co_await line.ReadVersion(id, kVersionWait);
    }
    co_return text;
}

// Shows at most 64 bytes but gives the full count: of 100 bytes heard, the first 64 appear
// escaped, then "..." and "(100 bytes)".
std::string HeardText(const CameraLine& line) {
    constexpr size_t kShown = 64;
    const auto& heard = line.LastReading().heard;
    const size_t n = std::min(heard.size(), kShown);
    return "\"" + EscapedBytes(heard.data(), n) + (heard.size() > n ? "..." : "") + "\" (" +
           std::to_string(heard.size()) + " bytes)";
}

// A camera that answered what could not be read.
Response NoisyBus(const CameraLine& line, uint8_t id) {
    const bool several = line.LastReading().reading == VersionReading::kAmbiguous;
    return Failure(503, "Camera " + std::to_string(id) + " answered Read Version, but " +
                            (several ? "what came reads as more than one version text"
                                     : "what came is no version text") +
                            " (heard " + HeardText(line) + ", asked " +
                            std::to_string(kVersionAsks) +
                            " times): the bus is noisy. Check the wiring, the termination and "
                            "the bias resistors, then try again.");
}

// An unknown model becomes JSON null rather than an empty string.
Json ModelOrNull(const std::string& model) { return model.empty() ? Json(nullptr) : Json(model); }

// What a command without a reply did, for the status line: a sentence begins with it.
std::string SentText(const ServiceRequest& r) {
    // The general wording "the command" starts in lower case, so it gets its capital here.
    std::string text = SentCommandText(r.command, r.boxVariant, r.hw, r.lens, r.etc);
    if (text == "the command") text[0] = 'T';
    return text;
}

}  // namespace

// The callback returns a port once its upgrade no longer needs it. It reaches ports_ through this,
// so the desk must stay at its address while upgrades_ lives.
CameraDesk::CameraDesk(asio::io_context& io, PortLender ports)
    : io_(io),
      ports_(std::move(ports)),
      upgrades_(io, [this](int32_t port) { ports_.give(port); }) {}

// Upgrades are stopped while all members still exist, since their callback uses ports_.
CameraDesk::~CameraDesk() { upgrades_.Stop(); }

// The recorder and fingerprint are copied out first, because record is moved from in the last
// line.
void CameraDesk::SetRecord(ConsoleRecord record, std::function<void(const std::string&)> log) {
    recorder_ = record.recorder;
    fingerprint_ = record.fingerprint;
    upgrades_.SetRecord(std::move(record), std::move(log));
}

// Hands one version reading to the recorder. Without a recorder or a version it does nothing, so
// callers need not test for either.
void CameraDesk::Keep(int32_t port, uint8_t id, const std::string& version, uint8_t type,
                      const std::string& model, const std::string& user) {
    if (!recorder_ || version.empty()) return;
    record::Reading r;
    r.place = {fingerprint_, "", PortName(port), 0, id};
    r.versionText = version;
    static const char kLetters[] = "BMDS";
    // Types 1 to 4 index the letters from 0, so type 3 gives "D". Any other type leaves the field
    // empty.
    if (type >= 1 && type <= 4) r.cameraType = std::string(1, kLetters[type - 1]);
    r.model = model;
    r.atMs = record::NowUtcMs();
    r.who = user;
    r.via = record::kViaConsole;
    recorder_->AddReading(std::move(r));
}

// ID 0 means the request is for the port itself; any other ID names a camera on it. A known
// request with the wrong method gets 405, an unknown one 404.
asio::awaitable<Response> CameraDesk::Handle(const PortRoute& route, const Request& request,
                                             const std::string& user) {
    const std::string holder = "web console (" + user + ")";
    // ID 0 passes, because a coax port can still be scanned or asked about its upgrades.
    if (IsCoax(route.port) && route.id > 1) {
        co_return Failure(404, "A coax channel has one camera, ID 1.");
    }
    if (route.id == 0) {
        if (route.what == "scan") {
            if (request.method != "POST") co_return Failure(405, "A scan is posted.");
            co_return co_await Scan(route, request, holder, user);
        }
        if (route.what == "upgrade") {
            if (request.method != "GET")
                co_return Failure(405, "An upgrade is started on a camera.");
            // Read without borrowing the port, so progress can be followed while the upgrade
            // itself holds it.
            const auto last = upgrades_.Last(route.port);
            if (!last)
                co_return Failure(
                    404, "No upgrade on port " + PortName(route.port) + " since the DVR started.");
            co_return JsonAnswer(200, UpgradeJson(*last));
        }
        // UpgradeJson already yields JSON text, so the entries are joined by hand with commas;
        // with no upgrades the list is "[]".
        if (route.what == "history") {
            if (request.method != "GET") co_return Failure(405, "A port's history is read.");
            std::string list;
            for (const UpgradeView& v : upgrades_.History(route.port))
                list += (list.empty() ? "" : ",") + UpgradeJson(v);
            co_return JsonAnswer(200, "{\"upgrades\":[" + list + "]}");
        }
        co_return Failure(404, "No such request on a port.");
    }
    if (route.what == "upgrade") {
        if (request.method != "POST")
            co_return Failure(405, "An upgrade is posted with its image.");
        co_return co_await Upgrade(route, request, user);
    }
    if (request.method != "POST") co_return Failure(405, "A camera is asked with POST.");
    if (route.what == "version") co_return co_await Version(route, holder, user);
    if (route.what == "info" || route.what == "command") {
        co_return co_await Command(route, request, holder);
    }
    co_return Failure(404, "No such camera request: " + route.what);
}

asio::awaitable<Response> CameraDesk::Version(const PortRoute& route, const std::string& holder,
                                              const std::string& user) {
    Borrowed borrowed(ports_, route.port);
    Response refusal;
    CameraLine* line = borrowed.Take(io_, holder, &refusal);
    if (line == nullptr) co_return refusal;
    const std::string text = co_await ReadCameraVersion(*line, route.id);
    // The order of the tests matters, as each case can leave the text empty: a failed line first,
    // then an answer that could not be read, and only then plain silence.
    if (line->Failed()) co_return LineFailed(*line, route.port);
    if (text.empty() && line->HeardNoText()) co_return NoisyBus(*line, route.id);
    if (text.empty()) co_return Failure(503, kNoResponseText);
    const uint8_t type = line->state.m_CameraType;
    // Remembered for Command, which has no version reading of its own to take the type from.
    types_[{route.port, route.id}] = type;
    Keep(route.port, route.id, text, type, "", user);
    co_return Answer(200, Json{{"version", text}, {"type", type}});
}

// The resolver chooses each step and places the answers; this method carries the steps out on the
// line. Once the sweep is over it reads each found camera's model, and records and lists the
// camera.
asio::awaitable<Response> CameraDesk::Scan(const PortRoute& route, const Request& request,
                                           const std::string& holder, const std::string& user) {
    const auto parsed = ParseScanRange(request.body);
    if (const auto* bad = std::get_if<BadRequest>(&parsed)) co_return Failure(400, bad->text);
    ScanRange range = std::get<ScanRange>(parsed);
    // A coax channel's camera is ID 1, the only one there is.
    if (IsCoax(route.port)) {
        // A range such as 2 to 10 cannot include the one camera, so the answer is an empty list
        // and the port is not borrowed.
        if (range.from > 1) co_return Answer(200, Json{{"cameras", Json::array()}});
        range.to = 1;
    }
    Borrowed borrowed(ports_, route.port);
    Response refusal;
    CameraLine* line = borrowed.Take(io_, holder, &refusal);
    if (line == nullptr) co_return refusal;

    // The sweep and the placing of its late answers: the same resolver as kestrune-cli's.
    ScanResolver::Options options;
    options.from = range.from;
    options.to = range.to;
    options.windowMs = static_cast<uint32_t>(kScanWindow.count());
    options.versionWaitMs = static_cast<uint32_t>(kVersionWait.count());
    ScanResolver resolver(options);
    // The steady clock keeps the resolver's intervals right when the system time is changed.
    const auto nowMs = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<milliseconds>(Steady::now().time_since_epoch()).count());
    };
    // The resolver is asked for a new step only after Took has given it the last result, since
    // that may decide what comes next. A failed line ends the loop early and is reported below.
    for (ScanResolver::Step step = resolver.Next();
         step.what != ScanResolver::Do::kDone && !line->Failed(); step = resolver.Next()) {
        const uint64_t asked = nowMs();
        // The last argument is true only for a kAsk step.
        const std::string text =
            co_await line->ReadVersion(static_cast<uint8_t>(step.id), milliseconds(step.windowMs),
                                       step.what == ScanResolver::Do::kAsk);
        // An empty text is passed on too, with the times before and after the wait, so the
        // resolver also learns of silence.
        resolver.Took(text, line->state.m_CameraType.load(), asked, nowMs());
    }
    if (line->Failed()) co_return LineFailed(*line, route.port);

    Json cameras = Json::array();
    // Models are read with the type found by the sweep, which ReadModel puts into the session
    // before asking.
    for (const auto& [id, camera] : resolver.Cameras()) {
        types_[{route.port, static_cast<uint8_t>(id)}] = camera.type;
        const std::string model = co_await ReadModel(*line, static_cast<uint8_t>(id), camera.type);
        Keep(route.port, static_cast<uint8_t>(id), camera.text, camera.type, model, user);
        cameras.push_back(Json{{"id", id},
                               {"version", camera.text},
                               {"type", camera.type},
                               {"model", ModelOrNull(model)}});
    }
    // A line that fails during the model reads fails the whole answer, though cameras already
    // passed to Keep are not taken back.
    if (line->Failed()) co_return LineFailed(*line, route.port);
    co_return Answer(200, Json{{"cameras", cameras}});
}

// Runs a service command in four steps: set up the session, plan the frames from it, send them
// with their pauses, then read the results out of the session. The body is parsed before the port
// is borrowed, so a bad request never touches the line.
asio::awaitable<Response> CameraDesk::Command(const PortRoute& route, const Request& request,
                                              const std::string& holder) {
    ServiceRequest service;
    // The "info" route needs no body; its command is fixed here.
    if (route.what == "info") {
        service.name = "info";
        service.command = ServiceCommand::kReadInfo;
    } else {
        auto parsed = ParseServiceRequest(request.body);
        if (const auto* bad = std::get_if<BadRequest>(&parsed)) co_return Failure(400, bad->text);
        service = std::get<ServiceRequest>(std::move(parsed));
    }
    Borrowed borrowed(ports_, route.port);
    Response refusal;
    CameraLine* line = borrowed.Take(io_, holder, &refusal);
    if (line == nullptr) co_return refusal;

    SessionState& s = line->state;
    ServicePlan plan;
    {
        // One lock covers both the settings and the plan, because PlanServiceCommand works from
        // the session just filled in.
        auto lock = line->Locked();
        s.m_Rs485Id = route.id;
        const auto known = types_.find({route.port, route.id});
        // Type 0 stands for a camera whose version has not been read since the desk was made.
        s.m_CameraType = known != types_.end() ? known->second : 0;
        s.m_ModelVariantSel = service.modelVariant;
        s.m_BoxVariantSel = service.boxVariant;
        s.m_HwVersion = service.hw;
        s.m_LensVersion = service.lens;
        s.m_EtcVersion = service.etc;
        plan = PlanServiceCommand(service.command, s);
        // Cleared before any frame goes out, so text found afterwards belongs to this request.
        if (plan.readingInfo) {
            s.m_InfoText.clear();
            s.m_InfoToggle = 0;
            s.m_ReadingInfo = 1;
        }
    }
    // The replies are read after the last pause, all at once, as over a local port.
    line->Hold(true);
    for (const ServiceFrame& f : plan.frames) {
        // Cleared right before the frame concerned rather than at the start, so a model left by
        // earlier frames is not taken for its answer.
        if (f.readingModelBefore) {
            auto lock = line->Locked();
            s.m_ModelText.clear();
            s.m_ModelVariant = 255;
            s.m_ReadingModel = 1;
        }
        line->Send(f.frame);
        co_await line->Pause(milliseconds(f.pauseMs));
        // An early return needs no cleanup here: Borrowed closes the line and gives the port back.
        if (line->Failed()) co_return LineFailed(*line, route.port);
    }
    // Must come before the results are read: until the held replies are taken in, the session does
    // not show them.
    line->TakeHeld();

    // Held to the end of the method, which is possible because nothing below suspends the
    // coroutine.
    auto lock = line->Locked();
    switch (service.command) {
        case ServiceCommand::kReadInfo:
            s.m_ReadingInfo = 0;
            if (s.m_InfoText.empty()) co_return Failure(503, kNoResponseText);
            co_return Answer(200, Json{{"info", s.m_InfoText}});
        case ServiceCommand::kReadModel:
        case ServiceCommand::kSetModel: {
            s.m_ReadingModel = 0;
            const uint8_t variant = s.m_ModelVariant;
            // The 255 set before sending is still there when no reply came, so it ends here as no
            // response.
            if (variant > 9) co_return Failure(503, kNoResponseText);
            // The name depends on the camera type, known from the camera's last version read.
            const std::string model = s.m_ModelText;
            // Variant 3 without a known name gives "Model variant 3 (Read Version first to see its
            // name)" and a null model.
            const std::string status = model.empty() ? "Model variant " + std::to_string(variant) +
                                                           " (Read Version first to see its name)"
                                                     : model;
            co_return Answer(200, Json{{"status", status}, {"model", ModelOrNull(model)}});
        }
        default:
            // No reply is looked for with these commands, so the answer says only that the command
            // was sent.
            co_return Answer(200, Json{{"status", SentText(service) + " sent to camera " +
                                                      std::to_string(route.id) + "."}});
    }
}

// Checks run from cheap to costly: query and size before the port is borrowed, then the camera's
// version, the file's name, its checksum, and a second version reading. Each refusal returns
// before BeginDownload, and the borrowed port goes back by itself.
asio::awaitable<Response> CameraDesk::Upgrade(const PortRoute& route, const Request& request,
                                              const std::string& user) {
    auto parsed = ParseUpgradeQuery(request.target);
    if (const auto* bad = std::get_if<BadRequest>(&parsed)) co_return Failure(400, bad->text);
    const UpgradeQuery query = std::get<UpgradeQuery>(std::move(parsed));
    if (request.body.empty()) co_return Failure(400, EmptyImageMessage(query.name));
    // The limit itself is already too large: an image must be smaller than kMaxImageSize.
    if (request.body.size() >= kMaxImageSize) co_return Failure(413, TooLargeMessage(query.name));

    Borrowed borrowed(ports_, route.port);
    Response refusal;
    CameraLine* line = borrowed.Take(io_, "web console (" + user + ")", &refusal);
    if (line == nullptr) co_return refusal;
    SessionState& s = line->state;

    // The camera's version first: its type decides which names fit. Nothing else reaches the
    // bus before every check has passed.
    const std::string version = co_await ReadCameraVersion(*line, route.id);
    if (line->Failed()) co_return LineFailed(*line, route.port);
    // A camera that answered what could not be read is never sent an image blind.
    if (version.empty() && line->HeardNoText()) co_return NoisyBus(*line, route.id);
    // A coax camera may not answer: the name rules of the coax mode decide, as in the window.
    const bool coax = IsCoax(route.port);
    if (version.empty() && !coax) co_return Failure(503, kNoResponseText);
    // A silent coax camera must not overwrite a type learned earlier.
    if (!version.empty()) types_[{route.port, route.id}] = s.m_CameraType;
    Keep(route.port, route.id, version, s.m_CameraType, "", user);

    // The mark in the name and the kind of upgrade asked for must agree both ways: a loader is
    // refused as firmware, and firmware as a loader.
    const bool marked = HasLoaderMark(query.name);
    if (!query.loaderUpgrade && marked) co_return Failure(422, "Please select correct FW file.");
    if (query.loaderUpgrade && !marked)
        co_return Failure(422, "Please select correct Loader file.");
    FileCheckResult check;
    {
        // CheckFirmwareFiles judges an input built from the session, so the request is first
        // written there. Even a loader image goes in as the firmware path, with m_UseLoader 0;
        // m_LoaderUpgrade alone tells the two kinds apart.
        auto lock = line->Locked();
        s.m_DvrConnected = 1;
        s.m_DvrPortOpen = 1;
        s.m_CocMode = coax ? 1 : 0;
        s.m_FirmwarePath = query.name;
        s.m_LoaderPath.clear();
        s.m_UseFirmware = 1;
        s.m_UseLoader = 0;
        s.m_ModelRev = query.modelRev;
        s.m_LoaderUpgrade = query.loaderUpgrade ? 1 : 0;
        check = CheckFirmwareFiles(FileCheckInputFrom(s));
    }
    if (!check.accepted) co_return Failure(422, check.refusal);

    FirmwareImage image;
    image.path = query.name;
    image.bytes.assign(request.body.begin(), request.body.end());
    image.checksum.sha256 = Sha256Hex(image.bytes);
    // The checksum is optional: without one the verdict keeps its initial value and the upgrade
    // goes on. With one, the two texts must match exactly.
    if (!query.sha256.empty()) {
        if (image.checksum.sha256 != query.sha256) {
            co_return Failure(422, ChecksumMismatchMessage(query.name, query.sha256,
                                                           image.checksum.sha256, "SHA256SUMS"));
        }
        image.checksum.verdict = ChecksumVerdict::kVerified;
        image.checksum.expected = query.sha256;
        image.checksum.source = "SHA256SUMS";
    }
    if (!version.empty()) {
        // The type that chose the image is confirmed just before anything of the download goes
        // out: on a noisy bus one reading may be wrong, two that agree are not.
        const uint8_t type = s.m_CameraType;
        // The first type was copied beforehand because this reading can change m_CameraType. It is
        // asked only once, without the repeats of ReadCameraVersion.
        const std::string again = co_await line->ReadVersion(route.id, kVersionWait);
        if (line->Failed()) co_return LineFailed(*line, route.port);
        // Both text and type must match. Silence fails as well, since the first version is known
        // not to be empty here.
        if (again != version || s.m_CameraType != type) {
            co_return Failure(
                503,
                "Camera " + std::to_string(route.id) +
                    " gave two different answers to Read Version: \"" +
                    EscapedBytes(reinterpret_cast<const uint8_t*>(version.data()), version.size()) +
                    "\", then " +
                    (again.empty()
                         ? (line->HeardNoText() ? "no version text (heard " + HeardText(*line) + ")"
                                                : std::string("nothing"))
                         : "\"" +
                               EscapedBytes(reinterpret_cast<const uint8_t*>(again.data()),
                                            again.size()) +
                               "\"") +
                    ". Its camera type decides which image fits, so nothing was sent: the "
                    "bus is noisy. Check the wiring, the termination and the bias "
                    "resistors, then try again.");
        }
    }
    {
        // The result of the check is applied before the download begins, and both are done before
        // the line changes hands.
        auto lock = line->Locked();
        ApplyFileCheck(s, check);
        BeginDownload(s);
    }
    // Release empties borrowed, so its destructor leaves the port alone and the callback given to
    // upgrades_ returns it later. From here on line and s belong to the upgrade and must not be
    // used.
    const UpgradeView view =
        upgrades_.Start(route.port, route.id, borrowed.Release(), std::move(image), user);
    // 202 because the upgrade has only started; a GET of "upgrade" on the port tells how it goes.
    co_return JsonAnswer(202, UpgradeJson(view));
}

}  // namespace kes::dvrd::web
