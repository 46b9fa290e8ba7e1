// kestrune-cli on the direct serial link (--port): Read Version, the download and the service
// commands over a local serial port, on the same core as the window. The port stays open for
// the whole run; its reader thread's "received" notices are posted to the CLI's event loop,
// which drains the ring into the reply parser's direct entry as the window's UI thread does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/ReplyParser.h"
#include "camera/ServiceCommands.h"
#include "cli/CameraSession.h"
#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "cli/ExitCodes.h"
#include "cli/FrameTrace.h"
#include "cli/LocalPortBusLink.h"
#include "core/Clock.h"
#include "core/SessionState.h"
#include "serial/SerialPort.h"

namespace kes::cli {

struct DirectOptions {
    std::string device;       // --port
    std::vector<int> ids{1};  // RS485 IDs, in order
    int rev = 2;              // model revision 1 or 2
    BusOptions bus = {};      // --echo, --direction
};

// One service command with the values it sends.
struct ServiceRequest {
    ServiceCommand command = ServiceCommand::kReadInfo;
    int32_t modelVariant = 0;  // set-model: 0..9
    int32_t boxVariant = 0;    // set-box: 0 = 30 Hz, 1 = 25 Hz
    uint8_t hw = 0;            // set-hw: 0..100
    uint8_t lens = 0;          // 0..15
    uint8_t etc = 0;           // 0..15
};

// Captions of the model variant radio group, by variant code.
extern const char* const kModelVariantCaptions[10];

class DirectSession final : public CameraSession,
                            private SerialPortEvents,
                            private LocalPortAccess {
  public:
    // trace: where --trace writes; nullptr for none.
    DirectSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                  std::FILE* out, std::FILE* err, FrameTrace* trace);
    // Closes the port if a run left it open.
    ~DirectSession() override;

    // Each runs on a worker thread (not the loop) and returns an exit code. Each opens the
    // port first and closes it before it returns, also when interrupted.
    int Version(const DirectOptions& options);
    int Upgrade(const DirectOptions& options, const UpgradeOptions& upgrade);
    int Scan(const DirectOptions& options, const ScanOptions& scan);
    int Service(const DirectOptions& options, const ServiceRequest& request);

  private:
    // The camera session's link.
    int OpenLink() override;
    int CloseLink(int rc) override;
    BusLink& Link() override { return link_; }
    std::string ReadVersion(uint8_t id, bool alreadyAsked, uint32_t windowMs) override;
    std::string ListenForVersion(uint32_t windowMs) override;
    // A version read of this ID, asking it (send) or only waiting for a text that may come.
    std::string AwaitVersion(uint8_t id, bool send, uint32_t windowMs);
    void LinkFileCheckInput(FileCheckInput& in) const override;
    // A collision ends the step as a lost line does; CloseLink tells which it was.
    bool LinkLost() const override { return Lost(); }
    std::string Where() const override { return " on " + options_.device; }

    // SerialPortEvents (reader thread).
    void PostSerialReceived(uint16_t portId) override;
    void ShowQueueFull(std::function<void()> dismissed) override;
    // LocalPortAccess (loop thread): the port is already open for the whole run.
    void OpenLocalPort() override;
    void CloseLocalPort() override;
    bool SendLocalFrame(const CommandFrame& frame) override;

    // WM_SERIAL_RECEIVED on the loop: the ring's bytes to the parser as one delivery.
    void OnSerialReceived();
    void ClosePort();
    int Report(const ServiceRequest& request, uint8_t id);
    // Runs on the worker after the loop has served what was posted before.
    void Settle() {
        loop_.Invoke([] {});
    }
    bool Lost() const { return port_.LineLost() || port_.Collided(); }
    void LineWatch();

    FrameTrace* trace_;
    // When the first bytes not yet drained came (the clock's ms; 0: none waiting): the reader
    // thread stamps it, the loop takes it with the bytes.
    std::atomic<uint64_t> firstArrivalMs_{0};
    CSerialPort port_;
    LocalPortBusLink link_;
    ReplyParser parser_;
    DirectOptions options_;

    // Stops the download's waits at once when the line goes away (nothing else would tell
    // the engine while it waits for an answer).
    std::thread watch_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchEnd_ = false;
};

// Where a port failed to open: the exit code for the driver's reason (each platform's, in
// cli/platform/PortOpenExit*.cpp).
int PortOpenExitCode(const std::string& device, const std::string& reason);

}  // namespace kes::cli
