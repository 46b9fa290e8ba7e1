// The operations of kestrune-cli on the program's shared core: the connect worker, the reply
// parser, the file check and the download engine, run exactly as the dialog runs them, with
// the CLI's event loop standing in for the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/ReplyParser.h"
#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "cli/ExitCodes.h"
#include "core/Clock.h"
#include "core/SessionState.h"
#include "dvr/SerialPortCtrl.h"

namespace kes::cli {

struct ConnectOptions {
    std::string host;
    uint16_t netPort = 80;
    std::string user = "admin";
    std::string password;
    std::string dvrPort = "COM2";  // COM1..COM3 or CoC
    int channel = 1;               // CH1..CH16 with CoC
    std::vector<int> ids{1};       // RS485 IDs, in order
    int rev = 2;                   // model revision 1 or 2
};

struct UpgradeOptions {
    std::string firmware;
    std::string loader;
    bool loaderUpgrade = false;
    // Upgrade a camera that does not answer Read Version without waiting for its answers.
    bool blind = false;
};

// One camera's line in the table of a batch.
struct CameraOutcome {
    int id = 0;
    std::string versionBefore;
    std::string result;
    std::string versionAfter;
    int exitCode = kExitOk;
};

class CliSession final : private DvrEvents {
  public:
    CliSession(EventLoop& loop, SerialPortCtrl& ctrl, Clock& clock, SessionState& state,
               CliWindow& window, std::FILE* err);
    ~CliSession() override;

    // Each runs on a worker thread (not the loop) and returns an exit code. Both log in and
    // open the port first and always close the port and log out before they return.
    // The password in options is wiped once the login is done.
    int Version(ConnectOptions& options);
    int Upgrade(ConnectOptions& options, const UpgradeOptions& upgrade);

    const std::vector<CameraOutcome>& Outcomes() const { return outcomes_; }

  private:
    void StatusChanged(int32_t code) override;
    void ErrorOccurred(uint32_t code) override;
    void DataReceived(const uint8_t* data, uint32_t length) override;

    int Connect(ConnectOptions& options);
    void Close();
    // Sends Read Version to the camera and waits for its text; empty when it does not answer.
    std::string ReadVersion(uint8_t id, bool alreadyAsked);
    int UpgradeOne(const UpgradeOptions& upgrade, CameraOutcome& outcome);
    std::string StatusText();
    bool Interrupted() const { return state_.m_ShuttingDown.load(); }
    void Error(const std::string& text);

    EventLoop& loop_;
    SerialPortCtrl& ctrl_;
    Clock& clock_;
    SessionState& state_;
    CliWindow& window_;
    std::FILE* err_;
    ReplyParser parser_;
    // The DVR refused the login: the connect worker's waits end at once.
    std::atomic<bool> loginRefused_{false};
    std::vector<CameraOutcome> outcomes_;
};

// Checks an upgrade's files before anything goes on the wire: present, readable, the loader
// mark fitting --loader-upgrade. Returns the message for a refusal, empty when fine.
std::string PrecheckFiles(const UpgradeOptions& upgrade);

}  // namespace kes::cli
