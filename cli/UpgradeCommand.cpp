/*
 * Declares the upgrade command's safeguard options, checks them once parsed, and runs the dry run
 * that needs no camera. AddUpgradeOptions binds the options to the caller's structs, so these must
 * live until parsing is over. TakeUpgradeFlags then turns the raw flags into digest sources and
 * refuses combinations that do not fit. RunSimulated comes last and drives the ordinary upgrade
 * code through a session whose link sends nothing.
 */
#include "cli/UpgradeCommand.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "camera/FirmwareCheck.h"
#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "cli/StopSignal.h"

namespace kes::cli {
namespace {

// B, M, D, S as the version text's letter names the camera types 1..4; none for a camera
// without a letter. nullopt for anything else.
std::optional<uint8_t> ParseType(std::string text) {
    // toupper is undefined for negative values, so each character goes through unsigned char
    // first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (text == "NONE") return uint8_t{0};
    static const std::string kLetters = "BMDS";
    // The length is checked because only the first character is looked up: "BX" would otherwise
    // pass as B. For "d" the index is 2 and the type 3.
    if (text.size() == 1 && kLetters.find(text[0]) != std::string::npos)
        return static_cast<uint8_t>(kLetters.find(text[0]) + 1);
    return std::nullopt;
}

// The link of a dry run with no camera: nothing goes out, the cameras are the --type given.
class SimulatedSession final : public CameraSession {
  public:
    // The type and revision are fixed for the whole run, so every ID given is simulated as the
    // same kind of camera.
    SimulatedSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                     std::FILE* out, uint8_t type, int rev)
        : CameraSession(loop, clock, state, window, out, stderr, ""), type_(type), rev_(rev) {}

  private:
    class NoLink final : public BusLink {
      public:
        // Anything that does try to send gets -1 and no byte leaves the program.
        int16_t SendData(const uint8_t*, uint32_t) override { return -1; }
    };

    int OpenLink() override {
        // The session state is changed through the loop, not directly from the session's thread.
        // Revision 1 is stored as 0 and revision 2 as 1.
        loop_.Invoke([&] { state_.m_ModelRev = rev_ == 1 ? 0 : 1; });
        return kExitOk;
    }
    // An interruption replaces whatever code the run had reached.
    int CloseLink(int rc) override { return Interrupted() ? kExitInterrupted : rc; }
    BusLink& Link() override { return link_; }
    std::string ReadVersion(uint8_t, bool, uint32_t) override { return {}; }
    std::string ListenForVersion(uint32_t) override { return {}; }
    // Tells the base class not to count on version texts, since both reading methods here return
    // an empty one.
    bool ReadsVersions() const override { return false; }
    void SelectCamera(uint8_t id) override {
        loop_.Invoke([&] {
            state_.m_Rs485Id = id;
            state_.m_CameraType = type_;
        });
    }
    void LinkFileCheckInput(FileCheckInput& in) const override {
        // There is no DVR, but the file check takes these two as inputs, so they are given as
        // connected and open.
        in.dvrConnected = true;
        in.dvrPortOpen = true;
    }
    std::string Where() const override { return " (simulated)"; }

    NoLink link_;
    uint8_t type_;
    int rev_;
};

}  // namespace

void AddUpgradeOptions(CLI::App& upgradeCmd, UpgradeOptions& upgrade, UpgradeFlags& flags) {
    auto* sha256 = upgradeCmd.add_option(
        "--sha256", flags.sha256,
        "the image's SHA-256 (64 hex digits, as sha256sum prints it): the upgrade is refused "
        "unless the file matches; with --loader as well, use --sums");
    upgradeCmd
        .add_option("--sums", flags.sums,
                    "a SHA256SUMS file (as sha256sum writes it) that must name every image "
                    "and match it; without it, a SHA256SUMS in an image's folder is used")
        ->excludes(sha256);
    upgradeCmd.add_flag("--dry-run", upgrade.dryRun,
                        "run the whole upgrade against a strict simulated camera of the real "
                        "one's type (only Read Version goes to the camera): tells whether it "
                        "would take the image and how long the upgrade takes");
    upgradeCmd.add_option("--type", upgrade.simulatedType,
                          "with --dry-run and no --dvr or --port: the camera type to simulate, "
                          "B, M, D, S or none");
}

std::string TakeUpgradeFlags(const UpgradeFlags& flags, bool linkGiven, UpgradeOptions& upgrade) {
    if (!flags.sha256.empty()) {
        const std::string digest = NormaliseSha256(flags.sha256);
        // The quoted text is cut to 80 characters so that a wrong argument cannot flood the
        // message.
        if (digest.empty())
            return "--sha256 '" + flags.sha256.substr(0, 80) +
                   "' is not a SHA-256 digest: give the 64 hex digits sha256sum prints.";
        if (!upgrade.firmware.empty() && !upgrade.loader.empty())
            return "--sha256 names one image's digest; with FILE and --loader give both "
                   "digests in a file with --sums.";
        // Just one image is given at this point, or none, so the digest belongs to the firmware
        // when there is one and to the loader otherwise.
        DigestSource& source =
            upgrade.firmware.empty() ? upgrade.loaderDigest : upgrade.firmwareDigest;
        source.kind = DigestSource::Kind::kDigest;
        source.digest = digest;
    }
    if (!flags.sums.empty()) {
        // Both sources get the file, even when only one image is given.
        for (DigestSource* source : {&upgrade.firmwareDigest, &upgrade.loaderDigest}) {
            source->kind = DigestSource::Kind::kSumsFile;
            source->sumsPath = flags.sums;
        }
    }
    if (!upgrade.simulatedType.empty()) {
        // The type is checked first, so a misspelt one is reported as such even when --dry-run is
        // missing too.
        if (!ParseType(upgrade.simulatedType))
            return "--type '" + upgrade.simulatedType.substr(0, 40) +
                   "' is not a camera type: give B, M, D, S or none.";
        if (!upgrade.dryRun) return "--type goes with --dry-run.";
        if (linkGiven)
            return "--type is for a dry run with no camera connected; with --dvr or --port the "
                   "type is read from the camera.";
    } else if (upgrade.dryRun && !linkGiven) {
        return "a dry run needs the camera (--dvr HOST[:PORT] or --port DEVICE), whose type it "
               "reads, or its type with --type B|M|D|S|none.";
    }
    return {};
}

bool SimulatedOnly(const UpgradeOptions& upgrade) {
    return upgrade.dryRun && !upgrade.simulatedType.empty();
}

LinkReport RunSimulated(const UpgradeOptions& upgrade, const std::vector<int>& ids, int rev,
                        std::FILE* out) {
    LinkReport report;
    report.name = "simulated";
    report.port = "simulated";
    SessionState state;
    RealClock clock;
    // Made before the event loop, and after the state and clock that its stop function uses, so
    // these two outlive it. The first function returns false: no camera can be left with part of
    // an image, and the first Ctrl-C stops at once.
    StopSignals stops([] { return false; },
                      [&] {
                          state.m_ShuttingDown = true;
                          clock.Cancel();
                      },
                      "interrupted.", stderr);
    EventLoop loop;
    CliWindow window(loop, state, out, isatty(fileno(out)) == 1);
    SimulatedSession session(loop, clock, state, window, out,
                             ParseType(upgrade.simulatedType).value_or(0), rev);
    report.exitCode = RunOnWorker(loop, [&] { return session.Upgrade(ids, upgrade); });
    // Read only after the upgrade has returned, when the outcomes no longer change.
    report.cameras = session.Outcomes();
    report.error = session.LinkError();
    return report;
}

}  // namespace kes::cli
