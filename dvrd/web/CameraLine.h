// A port the console has borrowed, with the reply parser reading what comes back as it does for
// the window: what the console's requests and a running upgrade say to the cameras through it.
//
// Threads: everything on the daemon's I/O thread, except what a download worker does through
// Locked() and the session's atomics (the parser and the session's texts are shared under one
// mutex, which stands for the window's UI thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/ReplyParser.h"
#include "core/Asio.h"
#include "core/SessionState.h"

namespace kes::dvrd {
class PortDevice;
}

namespace kes::dvrd::web {

// How long a camera gets to send its version text: the window's pause after Read Version.
constexpr std::chrono::milliseconds kVersionWait{1000};

class CameraLine : public std::enable_shared_from_this<CameraLine> {
  public:
    CameraLine(asio::io_context& io, std::shared_ptr<PortDevice> device);
    ~CameraLine();
    CameraLine(const CameraLine&) = delete;
    CameraLine& operator=(const CameraLine&) = delete;

    // Starts reading the port. Once, before anything is sent.
    void Start();
    // Ends the port's use: no callbacks after this; bytes queued still go out. Idempotent.
    void Close();

    void Send(const CommandFrame& frame);
    void SendBytes(std::vector<uint8_t> bytes);

    // Waits until done() holds (looked at whenever bytes come or the line fails) or the time
    // has passed; returns done() at the end.
    asio::awaitable<bool> WaitFor(std::function<bool()> done, std::chrono::milliseconds ms);
    asio::awaitable<void> Pause(std::chrono::milliseconds ms);

    // Read Version to one ID: the version text, or empty when no whole text came within the
    // window (LastReading() tells whether bytes came that made none). An answer begun within a
    // shorter window is given kVersionWait, as it may come in parts. With ask false, listens
    // for a text asked for earlier. The camera type the text gave is in state.m_CameraType.
    asio::awaitable<std::string> ReadVersion(uint8_t id, std::chrono::milliseconds window,
                                             bool ask = true);
    const VersionVerdict& LastReading() const { return lastReading_; }
    // Whether the last reading heard bytes that made no single version text.
    bool HeardNoText() const {
        return lastReading_.reading == VersionReading::kUnreadable ||
               lastReading_.reading == VersionReading::kAmbiguous;
    }

    // While on, what comes back is held rather than parsed, and TakeHeld() gives it to the
    // parser in one delivery of the direct link: the service commands read their replies
    // after their last pause, as the program does over a local port.
    void Hold(bool on);
    void TakeHeld();

    // The line broke: why (empty while it works).
    std::string Failure() const { return failure_; }
    bool Failed() const { return !failure_.empty(); }

    // The parser's and the session texts' lock; the session's atomics need none.
    std::unique_lock<std::mutex> Locked() { return std::unique_lock(mutex_); }
    SessionState state;

  private:
    void Wake();

    asio::io_context& io_;
    std::shared_ptr<PortDevice> device_;
    std::mutex mutex_;
    ReplyParser parser_{state};
    VersionVerdict lastReading_;
    bool holding_ = false;
    std::vector<uint8_t> held_;
    std::string failure_;
    bool closed_ = false;
    // The wait now under way, cut short when something comes.
    asio::steady_timer* waiter_ = nullptr;
};

}  // namespace kes::dvrd::web
