// The local port and its reader thread over pseudo-terminals: this test holds the line's other
// end (the master), as a camera on the bus would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/PseudoTerminal.h"
#include "serial/SerialPort.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A bound for things that happen at once; only a hang reaches it.
constexpr auto kHangGuard = 10s;

// Stands in for the window: counts the notices, answers the "full" box when told to.
class RecordingEvents final : public SerialPortEvents {
  public:
    void PostSerialReceived(uint16_t portId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++posts_;
        lastPortId_ = portId;
        wake_.notify_all();
    }
    // With autoDismiss on, the callback runs while mutex_ is held, so it must not call back into
    // this object: the mutex is not recursive. Otherwise it is kept until DismissAll, and whoever
    // waits for the answer goes on waiting.
    void ShowQueueFull(std::function<void()> dismissed) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++fullBoxes_;
        if (autoDismiss) {
            dismissed();
        } else {
            pending_.push_back(std::move(dismissed));
        }
        wake_.notify_all();
    }
    // Waits until `count` notices have come; false at the hang guard.
    bool WaitForPosts(int count) {
        // The count runs from the construction of this object and is never reset, so a caller
        // waiting for a further notice must pass a higher number. Notices that came before the
        // call count too.
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, kHangGuard, [&] { return posts_ >= count; });
    }
    bool WaitForFullBox() {
        // Once a first box has been shown, this returns at once for good; it can't be used to wait
        // for a second one.
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, kHangGuard, [&] { return fullBoxes_ > 0; });
    }
    int Posts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }
    int FullBoxes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fullBoxes_;
    }
    uint16_t LastPortId() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastPortId_;
    }
    void DismissAll() {
        // The callbacks are taken out under the lock but run without it. One of them may let the
        // reader go on and report the next full box, which needs the same mutex.
        std::vector<std::function<void()>> boxes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes.swap(pending_);
        }
        for (auto& d : boxes) d();
    }
    bool autoDismiss = true;

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int posts_ = 0;
    int fullBoxes_ = 0;
    uint16_t lastPortId_ = 0;
    std::vector<std::function<void()>> pending_;
};

// Takes as many bytes as the ring held at the start; what arrives during the loop stays for the
// next drain.
Bytes Drain(CByteQueue& ring) {
    Bytes got(static_cast<size_t>(ring.GetCount()));
    for (auto& b : got) b = ring.Get();
    return got;
}

// Reads from the master until `want` bytes have come or a read times out.
Bytes ReadMaster(PseudoTerminal& pty, size_t want) {
    Bytes got;
    uint8_t buffer[256];
    while (got.size() < want) {
        // The time-out applies to each read. On a time-out or an error the bytes so far are
        // returned, and the comparison in the test shows the shortfall.
        const long n = pty.Read(buffer, sizeof buffer, 2000);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Runs fn on another thread; false when it did not return within the hang guard.
bool ReturnsInTime(const std::function<void()>& fn) {
    // The async policy is needed: a deferred task would not start under wait_for, which would
    // report it as deferred, and the check would fail without having run fn.
    auto done = std::async(std::launch::async, fn);
    return done.wait_for(kHangGuard) == std::future_status::ready;
}

class LocalPortOnPty : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        pty_ = PseudoTerminal::Open(&error);
        ASSERT_TRUE(pty_) << error;
    }
    std::unique_ptr<PseudoTerminal> pty_;
    // A test's port is a local of the test body, so it is destroyed before this member, to which
    // it holds a pointer.
    RecordingEvents events_;
};

TEST(LocalPort, WriteTimeOutPerByteFollowsTheBaudRate) {
    // The rows fit 19200 divided by the rate in whole numbers: 4800 gives 4, and 38400 gives 0, so
    // a fast line adds no time per byte.
    const std::pair<uint32_t, uint32_t> cases[] = {{19200, 1}, {9600, 2}, {4800, 4}, {38400, 0}};
    for (const auto& [baud, ms] : cases) EXPECT_EQ(CSerialPort::WriteTimeoutMultiplier(baud), ms);
}

TEST(LocalPort, RefusesWhatIsNotASerialPort) {
    // The last row is wrong in two ways, and the rate must be the reason given: it is judged
    // before the device.
    const struct {
        const char* name;
        uint32_t baud;
        const char* reason;
    } cases[] = {
        {"/dev/null", 19200, "not a serial port"},
        {"/dev/kes-no-such-port", 19200, "does not exist"},
        {"/dev/null", 0, "must not be 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialPort port;
        EXPECT_FALSE(port.Open(c.name, c.baud, 0));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_FALSE(port.ReaderRunning());
        EXPECT_NE(port.LastError().find(c.reason), std::string::npos) << port.LastError();
    }
}

TEST_F(LocalPortOnPty, AppliesTheLineSettingsAndKeepsTheRest) {
    // The device's own hardware handshake setting must survive the open.
    const int probe = ::open(pty_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(probe, &before), 0);
    // Each flag starts as the opposite of what the port should leave: parity, a second stop bit
    // and XON/XOFF are on, so their absence later proves that the open cleared them. CRTSCTS is on
    // to show that it is left alone.
    before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    before.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(::tcsetattr(probe, TCSANOW, &before), 0);

    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 9600, 7)) << port.LastError();
    termios after{};
    ASSERT_EQ(::tcgetattr(probe, &after), 0);
    ::close(probe);
    EXPECT_EQ(::cfgetospeed(&after), speed_t(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(after.c_cflag & CRTSCTS, 0u) << "hardware handshake keeps the device's value";
    port.Close();
}

TEST_F(LocalPortOnPty, IsExclusiveWhileOpen) {
    CSerialPort first(&events_), second(&events_);
    ASSERT_TRUE(first.Open(pty_->SlavePath(), 19200, 0)) << first.LastError();
    EXPECT_FALSE(second.Open(pty_->SlavePath(), 19200, 0));
    EXPECT_NE(second.LastError().find("busy"), std::string::npos) << second.LastError();
    // The object lives on, so it is Close itself, not the destructor, that must give up the hold.
    first.Close();
    EXPECT_TRUE(second.Open(pty_->SlavePath(), 19200, 0)) << second.LastError();
}

TEST_F(LocalPortOnPty, CarriesBytesBothWaysWithOneNoticePerDrain) {
    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 3)) << port.LastError();
    const Bytes frame = {0xFF, 0x01, 0x90, 0x60, 0x00, 0x00, 0xF1};
    EXPECT_EQ(port.Write(frame.data(), frame.size()), 7);
    EXPECT_EQ(ReadMaster(*pty_, 7), frame);

    const Bytes reply = {0xFF, 0x01, 0x03, 0x04, 0x0D, 0x0A, 0x00};
    ASSERT_EQ(pty_->Write(reply.data(), reply.size()), long(reply.size()));
    ASSERT_TRUE(events_.WaitForPosts(1));
    EXPECT_EQ(events_.LastPortId(), 3);
    // A drain may be split when the bytes trickle in; all of them arrive, raw and in order.
    Bytes got = Drain(port.m_QueueRead);
    // Notice 1 is already used up, so the first round waits for notice 2, the next for 3. The loop
    // ends when all 7 bytes are in or when no further notice comes within the hang guard.
    for (int posts = 2; got.size() < reply.size() && events_.WaitForPosts(posts); ++posts) {
        const Bytes more = Drain(port.m_QueueRead);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, reply);
    port.Close();
}

TEST_F(LocalPortOnPty, CloseEndsTheWaitAndTheReader) {
    CSerialPort port(&events_);
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
        EXPECT_TRUE(port.ReaderRunning());
        // Even cycles close a port whose reader has had nothing to read, odd ones a port that has
        // just delivered a byte.
        if (cycle % 2 == 1) {
            const uint8_t b = static_cast<uint8_t>(cycle);
            ASSERT_EQ(pty_->Write(&b, 1), 1);
            // events_ outlives the openings, so the total goes on rising: cycle 1 needs 1 notice,
            // cycle 3 needs 2 and cycle 19 needs 10.
            ASSERT_TRUE(events_.WaitForPosts(cycle / 2 + 1));
        }
        ASSERT_TRUE(ReturnsInTime([&] { port.Close(); })) << "Close hangs on the reader";
        EXPECT_FALSE(port.ReaderRunning());
        EXPECT_FALSE(port.IsOpen());
    }
    const int posts = events_.Posts();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(events_.Posts(), posts) << "no notice after Close";
}

TEST_F(LocalPortOnPty, BytesNotTakenWaitForTheNextOpening) {
    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
    const Bytes reply = {0xFF, 0x01, 0x05, 0x06};
    ASSERT_EQ(pty_->Write(reply.data(), reply.size()), 4);
    const auto start = std::chrono::steady_clock::now();
    // Watches the ring instead of a notice, because a notice may come when only some of the 4
    // bytes are in.
    while (port.m_QueueRead.GetCount() < 4 &&
           std::chrono::steady_clock::now() - start < kHangGuard) {
        std::this_thread::sleep_for(1ms);
    }
    port.Close();
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
    // The ring belongs to the port object, and neither Close nor Open may empty it.
    EXPECT_EQ(Drain(port.m_QueueRead), reply);
    port.Close();
}

TEST_F(LocalPortOnPty, AHungUpLineStopsTheReaderAndSaysWhy) {
    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
    // Destroying the master hangs up the slave, which the port still has open.
    pty_.reset();  // the adapter is pulled out
    const auto start = std::chrono::steady_clock::now();
    // Nobody calls Close here: the reader has to notice the hang-up and end by itself.
    while (port.ReaderRunning() && std::chrono::steady_clock::now() - start < kHangGuard) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(port.ReaderRunning()) << "the reader spins on a dead line";
    EXPECT_TRUE(port.LineLost());
    EXPECT_NE(port.LastError().find("hung up"), std::string::npos) << port.LastError();
    const uint8_t frame[7] = {0xFF, 1, 0x7E, 0x09, 0, 0, 0x88};
    // Only the return matters, not the result: a write to the dead line may fail but must not
    // block. The same goes for Close when the reader has already ended.
    EXPECT_TRUE(ReturnsInTime([&] { port.Write(frame, sizeof frame); })) << "write hangs";
    EXPECT_TRUE(ReturnsInTime([&] { port.Close(); }));
}

TEST_F(LocalPortOnPty, AFloodNeverOverfillsTheRingAndEachLossIsShown) {
    // Set before Open, while no reader exists yet that could raise a box.
    events_.autoDismiss = false;
    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
    const Bytes flood(12000, 0x5A);
    // Needs its own thread: a terminal buffers far less than 12000 bytes, so the write can stall
    // once the reader stops at the box, and this thread must be free to answer it.
    std::thread writer([&] { pty_->Write(flood.data(), flood.size()); });
    ASSERT_TRUE(events_.WaitForFullBox());
    // The reader waits for the box; nothing more is stored meanwhile.
    const int32_t held = port.m_QueueRead.GetCount();
    EXPECT_LE(held, CByteQueue::kCapacity);
    // A box is due only when a chunk does not fit. A chunk has at most kReadChunk bytes, so the
    // ring must be less than that far from full; more free room would mean bytes were given up too
    // early.
    EXPECT_GT(held, CByteQueue::kCapacity - static_cast<int32_t>(CSerialPort::kReadChunk));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.m_QueueRead.GetCount(), held);
    // The ring is emptied before the box is answered, so the reader finds room when it goes on. It
    // also brings the count to 0, which lets the loop below recognize newly stored bytes.
    Drain(port.m_QueueRead);
    events_.DismissAll();
    writer.join();
    // Reading goes on after the box: the rest of the flood is taken (or shown as lost).
    const auto start = std::chrono::steady_clock::now();
    while (port.m_QueueRead.GetCount() == 0 &&
           std::chrono::steady_clock::now() - start < kHangGuard) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(port.m_QueueRead.GetCount(), 0);
    EXPECT_LE(port.m_QueueRead.GetCount(), CByteQueue::kCapacity);
    events_.autoDismiss = true;
    events_.DismissAll();
    EXPECT_TRUE(ReturnsInTime([&] { port.Close(); }));
}

TEST_F(LocalPortOnPty, CloseEndsTheWaitForAnOpenFullBox) {
    events_.autoDismiss = false;
    CSerialPort port(&events_);
    ASSERT_TRUE(port.Open(pty_->SlavePath(), 19200, 0)) << port.LastError();
    const Bytes flood(10000, 0xA5);
    std::thread writer([&] { pty_->Write(flood.data(), flood.size()); });
    ASSERT_TRUE(events_.WaitForFullBox());
    // The test withholds the answer until the port is closed, so Close itself has to end the
    // reader's wait.
    EXPECT_TRUE(ReturnsInTime([&] { port.Close(); })) << "Close waits for the user";
    writer.join();
    events_.DismissAll();  // the box closed after the port: nothing to wake
}

}  // namespace
}  // namespace kes
