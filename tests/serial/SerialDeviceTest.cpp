/*
 * Runs SerialDevice on the slave side of a pseudo-terminal while the test plays the far end
 * through the master, so opening, reading and writing need no hardware. The fixture makes a new
 * pair for each of its tests, and ReadSome gathers bytes from either end because one read may
 * return only a part. The other cases check the exclusive hold, the accepted line settings and the
 * text of each refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/PseudoTerminal.h"
#include "serial/SerialDevice.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads until `want` bytes have come or a read times out (bounded).
template <typename End>
Bytes ReadSome(End& end, size_t want) {
    Bytes got;
    uint8_t buffer[256];
    while (got.size() < want) {
        // The 2000 ms apply to each read, not to the whole call, so bytes that trickle in can
        // stretch it.
        const long n = end.Read(buffer, sizeof buffer, 2000);
        // A time-out or an error returns the bytes so far, and the caller's comparison then shows
        // what is lacking.
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

class SerialDeviceOnPty : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        pty_ = PseudoTerminal::Open(&error);
        ASSERT_TRUE(pty_) << error;
    }
    std::unique_ptr<PseudoTerminal> pty_;
};

TEST_F(SerialDeviceOnPty, CarriesRawBytesBothWays) {
    std::string error;
    auto device = SerialDevice::Open(pty_->SlavePath(), LineSettings{}, &error);
    ASSERT_TRUE(device) << error;
    // Bytes a cooked line would change: CR, NL, ^C, ^D, XOFF, 0xFF, NUL.
    const Bytes bytes = {0xFF, 0x01, 0x0D, 0x0A, 0x03, 0x04, 0x13, 0x00, 0x7F};
    ASSERT_EQ(pty_->Write(bytes.data(), bytes.size()), long(bytes.size()));
    EXPECT_EQ(ReadSome(*device, bytes.size()), bytes);
    ASSERT_EQ(device->Write(bytes.data(), bytes.size()), long(bytes.size()));
    // Had the slave been left with echo on, the first batch would have come back to the master and
    // stood ahead of these bytes.
    EXPECT_EQ(ReadSome(*pty_, bytes.size()), bytes);

    uint8_t b;
    EXPECT_EQ(device->Read(&b, 1, 0), 0) << "nothing more to read";
}

TEST_F(SerialDeviceOnPty, IsExclusiveWhileOpen) {
    std::string error;
    auto first = SerialDevice::Open(pty_->SlavePath(), LineSettings{}, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(SerialDevice::Open(pty_->SlavePath(), LineSettings{}, &error));
    EXPECT_NE(error.find("busy"), std::string::npos) << error;
    // Destroying the device is what gives up the hold; the same path must then open again.
    first.reset();
    EXPECT_TRUE(SerialDevice::Open(pty_->SlavePath(), LineSettings{}, &error)) << error;
}

TEST_F(SerialDeviceOnPty, TakesEveryValidLineSetting) {
    for (const LineSettings line : {LineSettings{9600, 7, 'E', 2}, LineSettings{115200, 8, 'O', 1},
                                    LineSettings{1200, 5, 'N', 1}}) {
        std::string error;
        EXPECT_TRUE(SerialDevice::Open(pty_->SlavePath(), line, &error)) << error;
    }
}

TEST(SerialDevice, ExplainsWhyItCannotOpen) {
    auto pty = PseudoTerminal::Open(nullptr);
    ASSERT_TRUE(pty);
    struct Case {
        std::string path;
        LineSettings line;
        const char* says;
    };
    // The rows with a bad setting use a real terminal's path, so the refusal can only come from
    // the setting.
    const Case cases[] = {
        {"/dev/kestrune-no-such-port", {}, "does not exist"},
        {"/dev/null", {}, "not a serial port"},
        {pty->SlavePath(), {12345, 8, 'N', 1}, "baud rate 12345"},
        {pty->SlavePath(), {19200, 9, 'N', 1}, "data bits 9"},
        {pty->SlavePath(), {19200, 8, 'M', 1}, "parity 'M'"},
        {pty->SlavePath(), {19200, 8, 'N', 3}, "stop bits 3"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(SerialDevice::Open(c.path, c.line, &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace kes
