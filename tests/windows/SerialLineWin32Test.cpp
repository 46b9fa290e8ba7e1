// The serial line on the Win32 comm API: what it refuses before touching a device, a port that
// is not there, and (when the Wine stage links a COM port to a pseudo-terminal that echoes,
// KES_ECHO_COM_PORT=COMn) bytes both ways through overlapped I/O.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/BusOptions.h"
#include "serial/EchoLine.h"
#include "serial/LineSettings.h"
#include "serial/SerialLine.h"

namespace kes {
namespace {

struct Refused {
    const char* what;
    LineSettings line;
    const char* reason;
};

TEST(SerialLineWin32, RefusesSettingsTheLineCannotTake) {
    const Refused cases[] = {
        {"no rate", {0, 8, 'N', 1}, "Unsupported baud rate 0"},
        {"odd rate", {12345, 8, 'N', 1}, "Unsupported baud rate 12345"},
        {"nine data bits", {19200, 9, 'N', 1}, "Unsupported data bits 9"},
        {"mark parity", {19200, 8, 'M', 1}, "Unsupported parity 'M'"},
        {"three stop bits", {19200, 8, 'N', 3}, "Unsupported stop bits 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(OpenSerialLine("COM1", c.line, &error), nullptr);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("COM1"), std::string::npos) << error;
    }
}

TEST(SerialLineWin32, APortThatIsNotThereIsNamedInTheError) {
    std::string error;
    EXPECT_EQ(OpenSerialLine("COM199", 19200, &error), nullptr);
    EXPECT_NE(error.find("Cannot open serial port COM199"), std::string::npos) << error;
}

// Windows words its errors as sentences; the reason is one for the caller to end.
TEST(SerialLineWin32, TheReasonForAMissingPortEndsWithoutAFullStop) {
    std::string error;
    EXPECT_EQ(OpenSerialLine("COM198", 19200, &error), nullptr);
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.back(), '.') << error;
}

TEST(SerialLineWin32, BytesGoOutAndComeBackThroughAnEchoingPort) {
    const char* port = std::getenv("KES_ECHO_COM_PORT");
    if (port == nullptr || *port == '\0') GTEST_SKIP() << "no echoing COM port (KES_ECHO_COM_PORT)";
    std::string error;
    // The port hears all it sends, as an echoing adapter does: echo handling off, or the
    // line would take those bytes off the input.
    LineSettings settings;
    settings.baud = 19200;
    auto line = OpenSerialLine(port, settings, BusOptions{EchoMode::kOff, {}}, &error);
    ASSERT_NE(line, nullptr) << error;
    const std::vector<uint8_t> sent = {0xA0, 0x01, 0x02, 0x55, 0xAF, 0x00, 0x0D};
    ASSERT_EQ(line->Write(sent.data(), sent.size(), 0), static_cast<long>(sent.size()))
        << line->Problem();
    std::vector<uint8_t> got;
    for (int waits = 0; got.size() < sent.size() && waits < 50; ++waits) {
        ASSERT_EQ(line->WaitForInput(), SerialLine::Wake::kReceived) << line->Problem();
        uint8_t buffer[64];
        const size_t n = line->ReadAvailable(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, sent);

    // A wait that nothing will end but the cancel.
    std::thread waiter([&] { EXPECT_EQ(line->WaitForInput(), SerialLine::Wake::kCancelled); });
    line->CancelWait();
    waiter.join();
}

// An adapter that hears its own transmission, on the comm API: with echo auto (the default) the
// line learns the echo at its first transmission and hands none of it on.
TEST(SerialLineWin32, AnEchoingPortIsLearnedAndItsEchoTakenOff) {
    const char* port = std::getenv("KES_ECHO_COM_PORT");
    if (port == nullptr || *port == '\0') GTEST_SKIP() << "no echoing COM port (KES_ECHO_COM_PORT)";
    std::string error;
    LineSettings settings;
    settings.baud = 19200;
    auto line = OpenSerialLine(port, settings, BusOptions{}, &error);
    ASSERT_NE(line, nullptr) << error;
    auto* echo = dynamic_cast<EchoLine*>(line.get());
    ASSERT_NE(echo, nullptr) << "echo auto wraps the line";
    const std::vector<uint8_t> frame = {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1};
    ASSERT_EQ(line->Write(frame.data(), frame.size(), 0), static_cast<long>(frame.size()))
        << line->Problem();
    std::vector<uint8_t> handedOn;
    for (int waits = 0; !echo->Decided() && waits < 50; ++waits) {
        ASSERT_EQ(line->WaitForInput(), SerialLine::Wake::kReceived) << line->Problem();
        uint8_t buffer[64];
        const size_t n = line->ReadAvailable(buffer, sizeof buffer);
        handedOn.insert(handedOn.end(), buffer, buffer + n);
    }
    EXPECT_EQ(echo->Decided(), EchoMode::kOn);
    EXPECT_TRUE(handedOn.empty()) << handedOn.size() << " bytes of echo handed on";
    EXPECT_FALSE(line->TakeEchoClash());
}

// The RTS toggle of Windows raises RTS while sending and has no delays: a direction setting that
// asks for more is refused at open, naming the port and the setting, and leaves the port free.
TEST(SerialLineWin32, ADirectionTheRtsToggleCannotDoIsRefusedAndThePortLeftFree) {
    const char* port = std::getenv("KES_ECHO_COM_PORT");
    if (port == nullptr || *port == '\0') GTEST_SKIP() << "no COM port (KES_ECHO_COM_PORT)";
    LineSettings settings;
    settings.baud = 19200;
    for (const char* direction : {"kernel,rts-low", "kernel,after=1"}) {
        SCOPED_TRACE(direction);
        std::string error;
        BusOptions bus;
        bus.direction = *ParseDirection(direction, &error);
        EXPECT_EQ(OpenSerialLine(port, settings, bus, &error), nullptr);
        EXPECT_NE(error.find("Serial port " + std::string(port) + " refuses direction control " +
                             direction + " (the RTS toggle of Windows"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("set the direction setting to"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_NE(OpenSerialLine(port, settings, BusOptions{}, &error), nullptr) << error;
}

}  // namespace
}  // namespace kes
