// The local COM port of the direct link: opened for the length of one service command, read by
// its own reader thread into the receive ring, written in whole blocks.
//
// Threads: Open, Close and Write are called on the UI thread (or the CLI's loop); the reader
// thread, CommReadThread, fills m_QueueRead and tells the UI thread through SerialPortEvents.
// Close ends the reader's wait and joins the thread before the device is released, so the
// reader never uses a closed device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "serial/ByteQueue.h"
#include "serial/SerialLine.h"

namespace kes {

// What the reader thread asks of the window. Both calls return at once.
class SerialPortEvents {
  public:
    virtual ~SerialPortEvents() = default;
    // WM_SERIAL_RECEIVED: posted to the UI thread after every drain of the port.
    virtual void PostSerialReceived(uint16_t portId) = 0;
    // Shows "m_QueueRead FULL!" through the UI thread; `dismissed` is called (on any thread)
    // once the box is closed. The reader waits for it, or for Close.
    virtual void ShowQueueFull(std::function<void()> dismissed) = 0;
};

inline constexpr char kQueueFullText[] = "m_QueueRead FULL!";

class CSerialPort {
  public:
    static constexpr size_t kReadChunk = 2048;

    explicit CSerialPort(SerialPortEvents* events = nullptr) : m_Events(events) {}
    // Closes the port if it is still open, so that no reader outlives its port.
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // How the next Open treats the bus: the adapter's echo, direction control.
    void SetBusOptions(const BusOptions& bus) { m_Bus = bus; }
    // Opens and configures the device and starts the reader thread. False when the baud rate
    // is 0, the device cannot be opened or set up, or the thread cannot start; LastError()
    // then says why.
    bool Open(const std::string& name, uint32_t baud, uint16_t portId);
    // Ends the reader's loop, waits for it, purges both directions and closes the device.
    void Close();
    // Up to 2048 bytes that have arrived; 0 when none (or the port is not open).
    size_t ReadBlock(uint8_t (&buffer)[kReadChunk]);
    // Writes the whole block with a time-out of 19200/baud ms per byte; the count written,
    // -1 when the port is not open or the write failed.
    long Write(const uint8_t* data, size_t length);

    bool IsOpen() const { return m_Line != nullptr; }
    // True from the start of the reader thread until its loop has ended.
    bool ReaderRunning() const { return m_ReaderRunning.load(); }
    const std::string& PortName() const { return m_PortName; }
    // Why the last Open failed, or why the line was lost while open; empty otherwise.
    std::string LastError() const;
    // True when the line went away while it was open (an adapter pulled out).
    bool LineLost() const { return m_LineLost.load(); }
    // True when, since Open, an echo differed from what was sent: another device drove the
    // bus. The bytes heard then were not put into the ring; Collision() tells both sides.
    bool Collided() const { return m_Collided.load(); }
    // The first collision since Open, if any.
    std::optional<EchoClash> Collision() const;
    // Looks whether the line has a clash to tell without new bytes coming (an echo awaited
    // behind an answer for too long), as the reader does after each read. On the thread that
    // opens and closes the port.
    void CheckEcho();

    // Write time-out per byte in ms: 19200 / baud in whole numbers (0 above 19200 baud).
    static uint32_t WriteTimeoutMultiplier(uint32_t baud) { return baud ? 19200u / baud : 0; }

    CByteQueue m_QueueRead;

  private:
    friend int CommReadThread(CSerialPort& port);
    // Puts a chunk into the ring whole, or drops it and waits for the "full" box.
    void StoreChunk(const uint8_t* data, size_t length);
    void SetError(std::string text);
    void NoteClash(SerialLine& line);

    SerialPortEvents* m_Events;
    std::string m_PortName;
    std::atomic<bool> m_Running{false};
    std::unique_ptr<SerialLine> m_Line;
    std::thread m_hReadThread;
    std::atomic<bool> m_ReaderRunning{false};
    std::atomic<bool> m_LineLost{false};
    std::atomic<bool> m_Collided{false};
    BusOptions m_Bus;
    uint16_t m_PortId = 0;
    uint32_t m_Baud = 0;
    // The reader's wait for the "full" box: shared with the box's callback, which may come
    // after the port is gone.
    struct BoxWait {
        std::mutex mutex;
        std::condition_variable wake;
        bool closed = false;
        bool portClosing = false;
    };
    mutable std::mutex m_Mutex;  // guards m_LastError, m_Collision and m_BoxWait
    std::optional<EchoClash> m_Collision;
    std::shared_ptr<BoxWait> m_BoxWait;
    std::string m_LastError;
};

// The reader: waits for received bytes, drains them in chunks of up to 2048 bytes into the
// ring, and posts one notice per drain. Returns 1 after a normal end.
int CommReadThread(CSerialPort& port);

}  // namespace kes
