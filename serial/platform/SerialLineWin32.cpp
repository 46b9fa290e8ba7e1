// Win32 form of the local serial line: overlapped I/O on a COM device, the wait for a
// received character through WaitCommEvent, cancelled by clearing the event mask.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>

#include "core/platform/Win32Text.h"
#include "serial/DirectedLine.h"
#include "serial/SerialLine.h"

namespace kes {
namespace {

using win32::Widen;

// The system's words for an error as part of a reason, which the caller ends: Windows words
// them as a sentence with its own full stop.
std::string SystemText(DWORD err) {
    std::string text = win32::SystemText(err);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// The device-namespace form of a port name: COM10 and above open only as \\.\COM10, and the
// prefix does no harm to COM1..COM9.
std::wstring DevicePath(const std::string& name) {
    const std::wstring wide = Widen(name);
    if (wide.rfind(L"\\\\", 0) == 0) return wide;
    return L"\\\\.\\" + wide;
}

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kQueueSize = 4096;

class Win32SerialLine final : public SerialLine {
  public:
    Win32SerialLine(HANDLE port, HANDLE readEvent, HANDLE writeEvent, HANDLE waitEvent,
                    std::string name)
        : port_(port), name_(std::move(name)) {
        read_.hEvent = readEvent;
        write_.hEvent = writeEvent;
        wait_.hEvent = waitEvent;
    }

    ~Win32SerialLine() override {
        CloseHandle(port_);
        CloseHandle(read_.hEvent);
        CloseHandle(write_.hEvent);
        CloseHandle(wait_.hEvent);
    }

    Wake WaitForInput() override {
        // Only the cancel (it clears the mask) and a purge abort a wait on their own. Some COM
        // drivers, and Wine's, also abort a wait that overlaps the line's own I/O, again and
        // again while a long write is under way: such a wait is asked again as long as the port
        // still answers, after a short pause once the aborts repeat.
        constexpr int kAbortsBeforePause = 8;
        for (int aborted = 0;; ++aborted) {
            if (cancelled_) return Wake::kCancelled;
            // A received character raises the event once: bytes that came in after the last
            // read and before this wait would sit unseen until the next one arrived.
            DWORD errors = 0;
            COMSTAT status{};
            if (!ClearCommError(port_, &errors, &status))
                return Lost("Waiting for input", GetLastError());
            if (status.cbInQue > 0) return Wake::kReceived;
            if (aborted >= kAbortsBeforePause) Sleep(1);
            DWORD mask = 0;
            DWORD err = ERROR_SUCCESS;
            if (!WaitCommEvent(port_, &mask, &wait_)) {
                err = GetLastError();
                DWORD ignored = 0;
                if (err == ERROR_IO_PENDING) {
                    err = GetOverlappedResult(port_, &wait_, &ignored, TRUE) ? ERROR_SUCCESS
                                                                             : GetLastError();
                }
            }
            // A cancel between the check above and the wait leaves an empty mask, which the
            // wait refuses: that is the cancel, not a lost line.
            if (cancelled_) return Wake::kCancelled;
            if (err == ERROR_SUCCESS) return Wake::kReceived;
            if (err != ERROR_OPERATION_ABORTED) return Lost("Waiting for input", err);
        }
    }

    void CancelWait() override {
        cancelled_ = true;
        // An empty mask makes the pending WaitCommEvent return.
        SetCommMask(port_, 0);
    }

    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(port_, &errors, &status) || status.cbInQue == 0) return 0;
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(capacity);
        if (ReadFile(port_, buffer, want, &n, &read_)) return n;
        const long done = Complete(&read_);
        return done > 0 ? static_cast<size_t>(done) : 0;
    }

    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override {
        (void)timeoutMs;  // set once as WriteTotalTimeoutMultiplier when the port opened
        DWORD n = 0;
        if (WriteFile(port_, data, static_cast<DWORD>(length), &n, &write_)) {
            return static_cast<long>(n);
        }
        // A refused write is an error, not "nothing written in time".
        if (GetLastError() != ERROR_IO_PENDING) {
            Failed("Writing", GetLastError());
            return -1;
        }
        const long done = Complete(&write_);
        if (done < 0) Failed("Writing", GetLastError());
        return done;
    }

    void Purge() override { PurgeComm(port_, kPurgeAll); }

    std::string Problem() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return problem_;
    }

  private:
    // The completion of an overlapped read or write that did not finish at once: the bytes
    // moved (fewer than asked when the time-out ended it), or -1 when it failed, with the
    // error left in GetLastError.
    long Complete(OVERLAPPED* o) {
        DWORD errors = 0;
        DWORD n = 0;
        if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(port_, o, &n, TRUE)) {
            const DWORD err = GetLastError();
            ClearCommError(port_, &errors, nullptr);
            SetLastError(err);
            return -1;
        }
        return static_cast<long>(n);
    }

    void Failed(const char* what, DWORD err) {
        std::lock_guard<std::mutex> lock(mutex_);
        problem_ = std::string(what) + " on serial port " + name_ + " failed: " + SystemText(err);
    }

    Wake Lost(const char* what, DWORD err) {
        Failed(what, err);
        return Wake::kLost;
    }

    HANDLE port_;
    std::string name_;
    OVERLAPPED read_{};
    OVERLAPPED write_{};
    OVERLAPPED wait_{};
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::string problem_;
};

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// RTS through EscapeCommFunction; the drain through FlushFileBuffers, which returns once the
// driver has sent its output queue. The driver's mode is the DCB's RTS toggle, which raises RTS
// while bytes go out and knows no delays and no inverted level.
class CommDirectionSignals final : public DirectionSignals {
  public:
    explicit CommDirectionSignals(HANDLE port) : port_(port) {}

    ~CommDirectionSignals() override {
        if (!saved_) return;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(port_, &dcb)) {
            dcb.fRtsControl = savedRts_;
            SetCommState(port_, &dcb);
        }
    }

    std::string SetRts(bool high) override {
        if (!EscapeCommFunction(port_, high ? SETRTS : CLRRTS)) return SystemText(GetLastError());
        return {};
    }

    std::string Drain() override {
        if (!FlushFileBuffers(port_)) return SystemText(GetLastError());
        return {};
    }

    void Pause(uint32_t ms) override { Sleep(ms); }

    std::string SetDriverMode(const Direction& direction) override {
        if (!direction.rtsOnSend || direction.delayBeforeMs != 0 || direction.delayAfterMs != 0) {
            return "the RTS toggle of Windows raises RTS while sending and knows no delays";
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port_, &dcb)) return SystemText(GetLastError());
        const DWORD before = dcb.fRtsControl;
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;
        if (!SetCommState(port_, &dcb)) return SystemText(GetLastError());
        saved_ = true;
        savedRts_ = before;
        return {};
    }

  private:
    const HANDLE port_;
    bool saved_ = false;
    DWORD savedRts_ = RTS_CONTROL_ENABLE;
};

}  // namespace

std::unique_ptr<SerialLine> OpenLocalSerialLine(const std::string& name, const LineSettings& line,
                                                const Direction& direction, std::string* error) {
    // Checked first: the write time-out below divides by the rate.
    if (std::string bad = CheckLineSettings(line); !bad.empty()) {
        *error = bad + " (serial port " + name + ")";
        return nullptr;
    }
    const uint32_t baud = line.baud;
    HANDLE readEvent = NewEvent();
    HANDLE writeEvent = NewEvent();
    HANDLE waitEvent = NewEvent();
    auto fail = [&](std::string text, HANDLE port = INVALID_HANDLE_VALUE) {
        if (port != INVALID_HANDLE_VALUE) {
            SetCommMask(port, 0);
            PurgeComm(port, kPurgeAll);
            CloseHandle(port);
        }
        for (HANDLE h : {readEvent, writeEvent, waitEvent})
            if (h) CloseHandle(h);
        *error = std::move(text);
        return nullptr;
    };
    if (!readEvent || !writeEvent || !waitEvent) {
        return fail("Cannot create the events of serial port " + name);
    }
    HANDLE port = CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return fail(err == ERROR_ACCESS_DENIED
                        ? "Serial port " + name + " is busy: another program is using it"
                        : "Cannot open serial port " + name + ": " + SystemText(err));
    }
    SetCommMask(port, EV_RXCHAR);
    SetupComm(port, kQueueSize, kQueueSize);
    PurgeComm(port, kPurgeAll);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 19200u / baud;
    timeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(port, &timeouts);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        return fail("Cannot read the line settings of " + name + ": " + SystemText(GetLastError()),
                    port);
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = line.dataBits;
    dcb.Parity = line.parity == 'O' ? ODDPARITY : line.parity == 'E' ? EVENPARITY : NOPARITY;
    dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(port, &dcb)) {
        return fail("Cannot apply the line settings to " + name + ": " + SystemText(GetLastError()),
                    port);
    }
    auto opened = std::make_unique<Win32SerialLine>(port, readEvent, writeEvent, waitEvent, name);
    return WithDirection(std::move(opened), std::make_unique<CommDirectionSignals>(port), direction,
                         name, error);
}

}  // namespace kes
