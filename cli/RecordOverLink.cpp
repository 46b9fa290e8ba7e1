// The DVR's own record read over the link: log in, ask, print, log out. No port is opened.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "cli/DvrAddress.h"
#include "cli/DvrKeyPrompt.h"
#include "cli/DvrTarget.h"
#include "cli/ExitCodes.h"
#include "cli/PasswordSource.h"
#include "cli/RecordCommand.h"
#include "core/AppSettings.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/DvrSession.h"
#include "dvr/Scram.h"
#include "record/RecordJson.h"

namespace kes::cli {
namespace {

// How long the login and the answer may take: the login's own limit on the link (30 s) with
// room for a busy DVR.
constexpr auto kLoginWait = std::chrono::seconds(45);
// Counted from the query on, after the login wait has ended, so the two waits alone can hold the
// command for 45 + 60 = 105 seconds.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// The control's events that matter here: the login completing, or the link failing.
class LoginWatch final : public DvrEvents {
  public:
    // Sets its flag under the mutex and wakes the worker waiting in AwaitLogin. Other codes wake
    // it too, but change no flag, so it goes back to waiting.
    void StatusChanged(int32_t code) override {
        std::lock_guard lock(mutex_);
        if (code == dvrstatus::kLoginCompleted) loggedIn_ = true;
        if (code == dvrstatus::kDisconnected) ended_ = true;
        wake_.notify_all();
    }
    // Keeps the first error, since RunRecordOverLink names it as the cause and a later one must
    // not replace it.
    void ErrorOccurred(uint32_t code) override {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = code;
        ended_ = true;
        wake_.notify_all();
    }
    void DataReceived(const uint8_t*, uint32_t) override {}

    // True once logged in; false when the link failed first or the wait ran out.
    bool AwaitLogin(std::optional<uint32_t>* error) {
        std::unique_lock lock(mutex_);
        // The flags stay set once raised, so an event that came before the wait began is not
        // missed. A time-out needs no test of its own: loggedIn_ is then still false.
        wake_.wait_for(lock, kLoginWait, [&] { return loggedIn_ || ended_; });
        *error = error_;
        // A login that completed but whose link has dropped since counts as failed, as no query
        // could be answered on it.
        return loggedIn_ && !ended_;
    }

  private:
    // Guards the two flags and the error, which the events write and AwaitLogin reads.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool loggedIn_ = false;
    bool ended_ = false;
    std::optional<uint32_t> error_;
};

}  // namespace

// Settles everything that can fail locally first, so that a mistyped address is refused before a
// password is asked for. The worker then logs in, queries and logs out in blocking steps, while
// the loop serves the control's events. The answer is parsed and printed only after the link is
// closed.
int RunRecordOverLink(const RecordCommands& r, const DvrTarget& target,
                      const std::string& passwordFile, bool passwordPrompt, bool json,
                      std::FILE* out) {
    const auto fail = [](int code, const std::string& text) {
        std::fprintf(stderr, "kestrune-cli: %s\n", text.c_str());
        return code;
    };
    const auto address = ParseDvrAddress(target.address);
    if (!address) {
        return fail(kExitUsage, "--dvr '" + target.address +
                                    "' is not HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.");
    }
    std::string host = address->host;
    if (!ResolveHost(&host))
        return fail(kExitNoConnection,
                    "cannot find the DVR '" + host + "'. Check the name, or give its IP address.");
    std::string password, problem;
    auto settings = LoadAppSettings();
    const bool got = ObtainPassword(
        {passwordFile, passwordPrompt, settings.defaultDvrPassword, settings.defaultPasswordFile},
        &password, &problem);
    // Stands before the test of got, so that this copy is cleared on the failing path as well.
    scram::Wipe(settings.defaultDvrPassword);
    if (!got) return fail(kExitUsage, problem);

    record::RecordQuery query;
    // Whatever is not cameras is asked as upgrades, so the caller must not bring an export here.
    query.what = r.cameras->parsed() ? "cameras" : "upgrades";
    query.cameras = r.cameraFilter;
    query.upgrades = r.upgradeFilter;

    EventLoop loop;
    CTarnSerialPortCtrl ctrl(loop.Dispatcher());
    LoginWatch watch;
    ctrl.SetEventSink(&watch);
    ctrl.SetKeyTrust(MakeCliKeyTrust(target.keys, isatty(0) == 1, stderr));
    std::optional<std::string> answer;
    std::optional<uint32_t> error;
    const int rc = RunOnWorker(loop, [&] {
        ctrl.Login(host, address->port, target.connect.user, password);
        scram::Wipe(password);
        if (!watch.AwaitLogin(&error)) {
            ctrl.Logout();
            return kExitNoConnection;
        }
        std::mutex mutex;
        std::condition_variable came;
        bool done = false;
        // The answer may come without a text. That still sets done and ends the wait, but the
        // result below counts it as a failure, just like no answer in time.
        ctrl.QueryRecord(record::QueryJson(query), [&](std::optional<std::string> text) {
            std::lock_guard lock(mutex);
            answer = std::move(text);
            done = true;
            came.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            came.wait_for(lock, kAnswerWait, [&] { return done; });
        }
        ctrl.Logout();
        return done && answer ? kExitOk : kExitNoConnection;
    });
    // watch is declared after ctrl and so is destroyed before it; the control must let go of it
    // first.
    ctrl.SetEventSink(nullptr);
    if (rc == kExitNoConnection && !answer) {
        std::string why = "the DVR at " + target.address + " did not let us read its record";
        // Only a failed login fills in error. A query that got no answer is reported without a
        // cause.
        if (error) {
            if (auto text = DvrErrorText(*error)) why += ": " + *text;
        }
        return fail(kExitNoConnection,
                    why +
                        ". Check the address, the user and the password (an older "
                        "kestrune-dvrd cannot be asked for its record).");
    }
    const std::string& doc = *answer;
    std::vector<record::CameraRow> cameras;
    std::vector<record::UpgradeRow> upgrades;
    const bool parsed = query.what == "cameras" ? record::ParseCamerasJson(doc, &cameras)
                                                : record::ParseUpgradesJson(doc, &upgrades);
    if (!parsed) {
        // The answer may be an error document instead of rows. If it holds a message, that is
        // passed on; if not, the answer counts as unreadable.
        std::string refusal = record::RecordErrorText(doc);
        return fail(kExitFileRefused, refusal.empty()
                                          ? "the DVR's answer about its record cannot be read."
                                          : "the DVR says: " + refusal);
    }
    // The DVR's document goes out as it was received, but only after it parsed, so a script never
    // gets a refusal in place of rows.
    if (json) {
        std::fprintf(out, "%s\n", doc.c_str());
    } else if (query.what == "cameras") {
        PrintCameras(out, cameras);
    } else {
        PrintUpgrades(out, upgrades);
    }
    return kExitOk;
}

}  // namespace kes::cli
