// termios implementation of SerialDevice.
#include "serial/SerialDevice.h"

#include "serial/FdIo.h"
#include "serial/platform/TermiosOpen.h"

namespace kes {

// Opens a termios terminal through OpenExclusiveTerminal and passes Read and Write on to fdio with
// the one descriptor, which the object owns from Open until its destructor closes it.
std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path, const LineSettings& line,
                                                 std::string* error) {
    std::string ignored;
    // A null error is replaced by a local string, so the callee is handed a real one whatever the
    // caller passed.
    const int fd = OpenExclusiveTerminal(path, line, error != nullptr ? error : &ignored);
    if (fd < 0) return nullptr;
    return std::unique_ptr<SerialDevice>(new SerialDevice(fd, path));
}

SerialDevice::~SerialDevice() { CloseExclusiveTerminal(fd_); }

long SerialDevice::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    return fdio::Read(fd_, buffer, capacity, timeoutMs, "serial device " + path_, &lastError_);
}

long SerialDevice::Write(const uint8_t* data, size_t length) {
    return fdio::Write(fd_, data, length, "serial device " + path_, &lastError_);
}

}  // namespace kes
