// A pseudo-terminal pair: this side holds the master, a serial user opens SlavePath() as if it
// were a port. Used by tests and by the camera simulator's --pty mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kes {

class PseudoTerminal {
  public:
    // Opens a new pair with the line in raw mode; nullptr with a reason in *error on failure.
    static std::unique_ptr<PseudoTerminal> Open(std::string* error);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The device a serial user opens, e.g. /dev/pts/5.
    const std::string& SlavePath() const { return slavePath_; }
    int MasterHandle() const { return master_; }

    // Same contracts as SerialDevice::Read and Write, on the master side.
    long Read(uint8_t* buffer, size_t capacity, int timeoutMs);
    long Write(const uint8_t* data, size_t length);
    const std::string& LastError() const { return lastError_; }

  private:
    PseudoTerminal(int master, int keeper, std::string slavePath)
        : master_(master), keeper_(keeper), slavePath_(std::move(slavePath)) {}
    int master_;
    // Our own descriptor of the slave: it keeps the line and its raw settings alive between
    // users, and the master from reading a hang-up when the last user closes.
    int keeper_;
    std::string slavePath_;
    std::string lastError_;
};

}  // namespace kes
