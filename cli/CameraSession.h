// A camera session over either link: what version, upgrade and scan do with the cameras of one
// bus, the same over the DVR link and over a local serial port. A link's session supplies how
// it opens and closes, how it asks for a version and where frames go; the loops over the
// cameras, the download's result and its exit code, and the report of each camera live here.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/FirmwareDownload.h"
#include "camera/FirmwareImage.h"
#include "camera/ReplyParser.h"
#include "camera/VersionForm.h"
#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "cli/ExitCodes.h"
#include "cli/SessionRecord.h"
#include "core/BusLink.h"
#include "core/Clock.h"
#include "core/SessionState.h"

namespace kes {
struct FileCheckInput;
}

namespace kes::cli {

struct UpgradeOptions {
    std::string firmware;
    std::string loader;
    bool loaderUpgrade = false;
    // Upgrade a camera that does not answer Read Version without waiting for its answers.
    bool blind = false;
    // Where the images' digests come from: --sha256 or --sums, else a SHA256SUMS beside each.
    DigestSource firmwareDigest;
    DigestSource loaderDigest;
    // --dry-run: the download goes to a strict simulated camera of the real one's type; the
    // real camera is only asked for its version. --type: that type when no camera is
    // connected (B, M, D, S or none).
    bool dryRun = false;
    std::string simulatedType;
    // The images, read once and checked by PrepareImages: every camera of the run gets these
    // bytes. Null before, or for an image not chosen.
    std::shared_ptr<const FirmwareImage> firmwareImage;
    std::shared_ptr<const FirmwareImage> loaderImage;
};

// How long a camera may take to answer Read Version: a look every 100 ms, 20 looks.
constexpr uint32_t kVersionPollMs = 100;
constexpr int kVersionLooks = 20;
constexpr uint32_t kVersionWaitMs = kVersionPollMs * kVersionLooks;
// How often a camera is asked for its version while what comes back allows no single reading
// (a noisy bus), before the run says so.
constexpr int kVersionAsks = 3;

// A scan's wait for each ID. The version text is at most 11 bytes: at the bus's 19200 baud,
// 8N1, the 7-byte request and that answer take under 10 ms on the wire, so the bound is the
// camera, not the line: every operator frame is followed by a 100 ms pause, the least time a
// camera is given before the next frame. Waiting that long per silent ID asks 255 IDs in
// about 26 s. A link with a longer round trip (a DVR far away) needs --wait.
constexpr uint32_t kScanReplyWindowMs = 100;

struct ScanOptions {
    int from = 1;
    int to = 255;
    uint32_t waitMs = kScanReplyWindowMs;
};

enum class Operation { kVersion, kUpgrade, kScan };

// One camera's result: a line of the summary table and a record of the JSON report.
struct CameraOutcome {
    int id = 0;
    int channel = 0;         // the coax channel, 0 on a serial port
    std::string cameraType;  // "B", "M", "D", "S"; empty when unknown
    std::string versionBefore;
    std::string result;
    std::string versionAfter;
    std::string message;  // the last error said about this camera, empty when none
    double seconds = 0;
    // The download alone: how long it was expected to take, and took (in a dry run, the
    // simulated camera's virtual time); negative when it did not run.
    double expectedSeconds = -1;
    double actualSeconds = -1;
    int exitCode = kExitOk;
};

// The main and loader versions of a version text as the parser shows it
// ("Main - v1.2.3 ,   Loader - v1.0.4B"); empty parts when the text has another form.
struct VersionParts {
    std::string main;
    std::string loader;
};
VersionParts SplitVersionText(const std::string& text);

// A text the parser wrote (bytes of the line as characters) for a terminal: control and
// non-ASCII characters as \xNN.
std::string EscapeForTerminal(const std::string& text);

// "1 (B)" and so on, "unknown" for 0.
const char* CameraTypeName(uint8_t type);
// "B", "M", "D" or "S"; empty for 0.
std::string CameraTypeLetter(uint8_t type);

// Checks an upgrade's files before anything goes on the wire: present, readable, the loader
// mark fitting --loader-upgrade. Returns the message for a refusal, empty when fine.
std::string PrecheckFiles(const UpgradeOptions& upgrade);

// Reads each chosen image once and holds it against its digest (UpgradeOptions' sources):
// what every camera of the run will be sent. Returns the refusal's text (a file that cannot be
// read, or whose checksum refuses it), empty when both may go.
std::string PrepareImages(UpgradeOptions& upgrade);

// What is known of the prepared images, a line each, for a person: name, size, SHA-256 and
// whether it was verified.
std::vector<std::string> ImageLines(const UpgradeOptions& upgrade);

// Where a download stopped when its link went: "after block N of M", or "before the image was
// sent".
std::string WhereLost(const DownloadReport& report);

// What a caller that keeps its own account of the cameras (a campaign) learns as a run goes,
// and where it may hold the run. Called on the session's worker thread.
class CameraWatch {
  public:
    virtual ~CameraWatch() = default;
    // Before a camera's turn; false ends the run there, the camera untouched.
    virtual bool Begin(int id) = 0;
    // An upgrade's camera, its version read, before anything is sent: false leaves it as it
    // is (the outcome says why in its result).
    virtual bool Send(CameraOutcome& outcome) = 0;
    // The camera's turn has ended with this outcome.
    virtual void End(const CameraOutcome& outcome) = 0;
};

class CameraSession {
  public:
    // out: human output (standard output, or standard error when a JSON report takes the
    // former); err: errors. prefix: put before every line, to tell parallel DVRs apart.
    CameraSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                  std::FILE* out, std::FILE* err, std::string prefix);
    virtual ~CameraSession() = default;

    // Each runs on a worker thread (not the loop) and returns an exit code. Each opens the
    // link first and closes it before it returns, also when interrupted.
    int Version(const std::vector<int>& ids);
    int Upgrade(const std::vector<int>& ids, const UpgradeOptions& upgrade);
    int Scan(const ScanOptions& scan);

    // nullptr: none. Set before the run.
    void SetWatch(CameraWatch* watch) { watch_ = watch; }

    const std::vector<CameraOutcome>& Outcomes() const { return outcomes_; }
    // Why the link did not open, or what ended it; empty when it did not fail.
    const std::string& LinkError() const { return linkError_; }
    // What the session tells the technician's record (nothing until attached).
    SessionRecord& Record() { return record_; }

  protected:
    // Opens the link; an exit code.
    virtual int OpenLink() = 0;
    // Closes the link; the exit code of a run that ends now with rc.
    virtual int CloseLink(int rc) = 0;
    virtual BusLink& Link() = 0;
    // Sends Read Version and waits for the text; empty when the camera does not answer.
    // alreadyAsked: the link's opening has sent it to this ID. windowMs: when not 0, a camera
    // that has sent nothing by then counts as silent (a scan).
    virtual std::string ReadVersion(uint8_t id, bool alreadyAsked, uint32_t windowMs) = 0;
    // Waits for a version text without asking (one asked earlier may still come), as
    // ReadVersion waits; empty when none came.
    virtual std::string ListenForVersion(uint32_t windowMs) = 0;
    // Whether opening the link has asked the first ID for its version already.
    virtual bool AskedOnOpen() const { return false; }
    // Whether the cameras can be asked for their version (not over a coax channel).
    virtual bool ReadsVersions() const { return true; }
    // Without versions to read: makes the camera with this ID the one addressed.
    virtual void SelectCamera(uint8_t /*id*/) {}
    // The link's part of the file check's inputs.
    virtual void LinkFileCheckInput(FileCheckInput& /*in*/) const {}
    // The line went away under the run (a local adapter pulled out).
    virtual bool LinkLost() const { return false; }
    // What to tell when the link went during a download; `where` is WhereLost's text.
    virtual std::string LinkLostText(const std::string& where) const {
        return "The link was lost " + where + "; check it and upgrade again.";
    }
    // " on DEVICE" and the like, for messages about a camera.
    virtual std::string Where() const { return ""; }

    bool Interrupted() const { return state_.m_ShuttingDown.load(); }
    // The link stays, but the port behind it failed (the DVR's port: a collision, a lost
    // device); closing the link says why.
    virtual bool PortFailed() const { return false; }
    bool Stopped() const { return Interrupted() || LinkLost() || PortFailed(); }
    void Error(const std::string& text);
    // A remark on standard error that is no failure (not noted as the run's or a camera's error).
    void Note(const std::string& text);
    // Human output: one line, with the prefix.
    void Say(const std::string& line);
    // The end of a ReadVersion: the text, or empty (and the reading given up) when no whole
    // text came; lastReading_ tells which.
    std::string EndVersionRead(ReplyParser& parser);
    // Whether the last reading heard bytes that made no single version text.
    bool HeardNoText() const {
        return lastReading_.reading == VersionReading::kUnreadable ||
               lastReading_.reading == VersionReading::kAmbiguous;
    }
    // What the last reading heard, for a message: escaped, never raw.
    std::string HeardText() const;
    // ReadVersion, asked again while what comes back is no single text (kVersionAsks in all).
    std::string ReadCameraVersion(uint8_t id, bool alreadyAsked);
    // A camera that answered what could not be read: the message, with what was heard.
    std::string NoisyBusText(uint8_t id) const;
    // A camera that a scan found: "<where>: type B, main 1.2.3, loader 1.0.4B".
    void SayFound(const std::string& where, const CameraOutcome& outcome);

    EventLoop& loop_;
    Clock& clock_;
    SessionState& state_;
    CliWindow& window_;
    std::FILE* out_;
    std::FILE* err_;
    std::string prefix_;
    std::vector<CameraOutcome> outcomes_;
    // The clock's ms when the link last sent Read Version, and when a version text last ended a
    // reading (0: none since the last ask). Set by the link's session; read by the scan.
    std::atomic<uint64_t> versionAskedMs_{0};
    std::atomic<uint64_t> versionCameMs_{0};
    // Where an upgrade stopped when the line went away, for the link's closing message.
    std::string lostAt_;
    SessionRecord record_;
    // What the last version reading made of the bytes it heard.
    VersionVerdict lastReading_;

  private:
    // Opens the link, runs `one` for each ID in turn with a fresh outcome (timed, with the
    // errors said meanwhile noted in it) and closes the link. `one` returns false when the run
    // stops there; that outcome is dropped. The exit code is the first camera's failure.
    int ForEachCamera(const std::vector<int>& ids,
                      const std::function<bool(size_t, CameraOutcome&)>& one);
    int UpgradeOne(const UpgradeOptions& upgrade, CameraOutcome& outcome);
    // The download of a dry run: to a strict simulated camera of this one's type.
    int DryRunOne(const DownloadInputs& inputs, uint64_t expectedMs, CameraOutcome& outcome);
    // The exit code of a download that ended with this status, these messages and report.
    int DownloadExit(const std::string& status, const std::vector<std::string>& messages,
                     const DownloadReport& report);
    void ShowScanProgress(int asked, int total, int found);
    std::string* lastError_ = nullptr;  // the camera outcome that Error() notes into
    CameraWatch* watch_ = nullptr;
    std::string linkError_;
};

}  // namespace kes::cli
