#include "serial/SerialPort.h"

namespace kes {

CSerialPort::~CSerialPort() { Close(); }

void CSerialPort::SetError(std::string text) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LastError = std::move(text);
}

std::optional<EchoClash> CSerialPort::Collision() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Collision;
}

std::string CSerialPort::LastError() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LastError;
}

bool CSerialPort::Open(const std::string& name, uint32_t baud, uint16_t portId) {
    if (IsOpen()) Close();
    m_Running = false;
    m_PortId = portId;
    m_LineLost = false;
    m_Collided = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Collision.reset();
    }
    SetError({});
    m_PortName = name;
    if (baud == 0) {
        SetError("The baud rate of serial port " + name + " must not be 0");
        return false;
    }
    std::string error;
    LineSettings line;
    line.baud = baud;
    m_Line = OpenSerialLine(name, line, m_Bus, &error);
    if (!m_Line) {
        SetError(error);
        return false;
    }
    m_Baud = baud;
    m_Running = true;
    m_ReaderRunning = true;
    try {
        m_hReadThread = std::thread([this] { CommReadThread(*this); });
    } catch (const std::system_error& e) {
        m_ReaderRunning = false;
        Close();
        SetError("Cannot start the reader of serial port " + name + ": " + e.what());
        return false;
    }
    return true;
}

void CSerialPort::Close() {
    m_Running = false;
    std::shared_ptr<BoxWait> box;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        box = m_BoxWait;
    }
    if (box) {
        {
            std::lock_guard<std::mutex> lock(box->mutex);
            box->portClosing = true;
        }
        box->wake.notify_all();
    }
    if (!m_Line) return;
    m_Line->CancelWait();
    // The reader only ever blocks in the line's wait or in the wait for the "full" box, and
    // both end above: the join is short.
    if (m_hReadThread.joinable()) m_hReadThread.join();
    m_Line->Purge();
    m_Line.reset();
}

size_t CSerialPort::ReadBlock(uint8_t (&buffer)[kReadChunk]) {
    if (!m_Line) return 0;
    return m_Line->ReadAvailable(buffer, kReadChunk);
}

long CSerialPort::Write(const uint8_t* data, size_t length) {
    if (!m_Line) return -1;
    const uint32_t timeoutMs = WriteTimeoutMultiplier(m_Baud) * static_cast<uint32_t>(length);
    return m_Line->Write(data, length, timeoutMs);
}

void CSerialPort::StoreChunk(const uint8_t* data, size_t length) {
    if (static_cast<int32_t>(length) <= m_QueueRead.Room()) {
        for (size_t i = 0; i < length; ++i) m_QueueRead.Put(data[i]);
        return;
    }
    // The chunk does not fit: dropped whole. The reader waits until the box is closed (or
    // the port closes), so that the user sees each loss.
    if (m_Events == nullptr) return;
    auto box = std::make_shared<BoxWait>();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_BoxWait = box;
    }
    // Close may have come between the loop test and here: it looks at m_BoxWait only now.
    if (!m_Running) return;
    m_Events->ShowQueueFull([box] {
        {
            std::lock_guard<std::mutex> lock(box->mutex);
            box->closed = true;
        }
        box->wake.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(box->mutex);
        box->wake.wait(lock, [&] { return box->closed || box->portClosing; });
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BoxWait.reset();
}

void CSerialPort::NoteClash(SerialLine& line) {
    if (auto clash = line.TakeEchoClash()) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!m_Collision) m_Collision = std::move(clash);
        }
        m_Collided = true;
    }
}

void CSerialPort::CheckEcho() {
    // The line stays while the port is open; Close runs on the thread that calls this.
    if (m_Line) NoteClash(*m_Line);
}

int CommReadThread(CSerialPort& port) {
    uint8_t chunk[CSerialPort::kReadChunk];
    SerialLine& line = *port.m_Line;
    while (port.m_Running) {
        const SerialLine::Wake wake = line.WaitForInput();
        if (wake == SerialLine::Wake::kCancelled) continue;  // back to the loop test
        if (wake == SerialLine::Wake::kLost) {
            // A line that is gone wakes every wait at once: stop reading until Close.
            port.SetError(line.Problem());
            port.m_LineLost = true;
            break;
        }
        for (;;) {
            const size_t n = port.ReadBlock(chunk);
            if (n == 0) break;
            port.StoreChunk(chunk, n);
            if (!port.m_Running) break;
        }
        port.NoteClash(line);
        if (port.m_Events) port.m_Events->PostSerialReceived(port.m_PortId);
    }
    port.m_ReaderRunning = false;
    return 1;
}

}  // namespace kes
