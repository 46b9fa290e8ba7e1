// kestrune-cli over the DVR link: the connect worker, the reply parser's DVR entry and the
// download engine, run exactly as the dialog runs them, with the CLI's event loop standing in
// for the UI thread. What is done with the cameras is the shared camera session's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/ReplyParser.h"
#include "cli/CameraSession.h"
#include "cli/FrameTrace.h"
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

class CliSession final : public CameraSession, private DvrEvents {
  public:
    CliSession(EventLoop& loop, SerialPortCtrl& ctrl, Clock& clock, SessionState& state,
               CliWindow& window, std::FILE* out, std::FILE* err, std::string prefix = "");
    ~CliSession() override;
    // Where --trace writes: the noise the reply guard takes off is shown there. nullptr: none.
    void SetTrace(FrameTrace* trace);

    // Each runs on a worker thread (not the loop) and returns an exit code. Each logs in and
    // opens the port first and always closes the port and logs out before it returns. The
    // password in options is wiped at once (the session keeps its copy until the run ends).
    int Version(ConnectOptions& options);
    int Upgrade(ConnectOptions& options, const UpgradeOptions& upgrade);
    // On a coax port every channel of the range (1..16) is opened in turn and its camera asked.
    int Scan(ConnectOptions& options, const ScanOptions& scan);

  private:
    void StatusChanged(int32_t code) override;
    void ErrorOccurred(uint32_t code) override;
    void DataReceived(const uint8_t* data, uint32_t length) override;

    int OpenLink() override;
    int CloseLink(int rc) override;
    BusLink& Link() override { return ctrl_; }
    std::string ReadVersion(uint8_t id, bool alreadyAsked, uint32_t windowMs) override;
    std::string ListenForVersion(uint32_t windowMs) override;
    // Puts the parser in the version mode for this ID, and sends Read Version when asked to.
    void StartVersionRead(uint8_t id, bool send);
    // The wait of a version read: windowMs as ReadVersion takes it; sleepWindow false when the
    // window's pause has already passed (the opening's).
    std::string AwaitVersion(uint32_t windowMs, bool sleepWindow);
    bool AskedOnOpen() const override { return !state_.m_CocMode.load(); }
    bool ReadsVersions() const override { return !state_.m_CocMode.load(); }
    std::string LinkLostText(const std::string& where) const override;
    bool PortFailed() const override;
    int ScanChannels(const ScanOptions& scan);
    void TakeOptions(ConnectOptions& options);

    SerialPortCtrl& ctrl_;
    ReplyParser parser_;
    ConnectOptions options_;
    // The login ended without completing (the DVR refused it, or the control gave up): the
    // connect worker's waits end at once; loginError_ says with which error.
    std::atomic<bool> loginEnded_{false};
    std::atomic<uint32_t> loginError_{0};
    // The DVR reported its port's line failed while we were connected (0x60007, 0x60008):
    // what it said, for the message that ends the run.
    mutable std::mutex portFailureMutex_;
    std::optional<DvrErrorDetail> portFailure_;
    // The failure has been told (by the download's message); closing the link need not.
    mutable bool portFailureTold_ = false;
};

}  // namespace kes::cli
