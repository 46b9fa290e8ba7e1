// The daemon's ports on serial devices: pseudo-terminals stand in for the lines (POSIX only;
// the Windows serial line has tests of its own under Wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LinkFixture.h"
#include "serial/PseudoTerminal.h"

namespace kes {
namespace {

using test::Bytes;
using test::Client;
using test::kReadVersion1;
using test::LinkTest;
using ::testing::ElementsAre;

TEST_F(LinkTest, SerialDeviceCarriesBytesUntilItBreaks) {
    std::string error;
    auto pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    Start({}, [&](dvrd::DvrConfig& config) {
        config.ports[1] = dvrd::PortEntry{1, pty->SlavePath(), std::nullopt, {}};
    });
    Client c;
    LoginAndOpen(c, 1);

    EXPECT_EQ(c.ctrl->SendData(kReadVersion1.data(), 7), 0);
    Bytes heard;
    uint8_t buffer[64];
    while (heard.size() < 7) {
        const long n = pty->Read(buffer, sizeof buffer, 30000);
        if (n <= 0) break;
        heard.insert(heard.end(), buffer, buffer + n);
    }
    EXPECT_EQ(heard, kReadVersion1);
    const Bytes reply = {0xFF, 0x01, 0x06, 0x07};
    ASSERT_EQ(pty->Write(reply.data(), reply.size()), 4);
    EXPECT_EQ(c.events.WaitData(4), reply);

    pty.reset();  // the line hangs up
    EXPECT_TRUE(c.events.WaitCode("S8"));
    EXPECT_THAT(c.events.Snapshot(), ElementsAre("S1", "S4", "E0x60008", "S8"));
}

TEST_F(LinkTest, BytesSentBeforeTheCloseStillReachTheLine) {
    std::string error;
    auto pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    Start({}, [&](dvrd::DvrConfig& config) {
        config.ports[1] = dvrd::PortEntry{1, pty->SlavePath(), std::nullopt, {}};
    });
    Client c;
    LoginAndOpen(c, 1);
    // More than a pseudo-terminal holds (about 20 KB): the line is still taking them when the
    // port closes.
    Bytes sent;
    for (int block = 0; block < 21; ++block) {
        Bytes bytes(1000);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(block * 7 + i);
        ASSERT_EQ(c.ctrl->SendData(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    c.ctrl->CloseSerialPort();
    Bytes heard;
    uint8_t buffer[1024];
    while (heard.size() < sent.size()) {
        const long n = pty->Read(buffer, sizeof buffer, 30000);
        if (n <= 0) break;
        heard.insert(heard.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(heard == sent) << heard.size() << " of " << sent.size() << " bytes";
}

// Reads from the line's far end until `count` bytes have come (or nothing more comes).
Bytes HearFromLine(PseudoTerminal& pty, size_t count) {
    Bytes heard;
    uint8_t buffer[64];
    while (heard.size() < count) {
        const long n = pty.Read(buffer, sizeof buffer, 5000);
        if (n <= 0) break;
        heard.insert(heard.end(), buffer, buffer + n);
    }
    return heard;
}

// An adapter that hears its own transmission: the far end sends the frame back before the
// camera's answer. The client gets the answer only; an echo that differs fails the port with
// the collision as the cause, and nothing of what was heard reaches the client.
TEST_F(LinkTest, EchoIsTakenOffAndADifferingEchoFailsThePort) {
    std::string error;
    auto pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    Start({}, [&](dvrd::DvrConfig& config) {
        config.ports[1] = dvrd::PortEntry{1, pty->SlavePath(), std::nullopt, {}};
        config.ports[1].bus.echo = EchoMode::kOn;
    });
    Client c;
    LoginAndOpen(c, 1);
    ASSERT_EQ(c.ctrl->SendData(kReadVersion1.data(), 7), 0);
    ASSERT_EQ(HearFromLine(*pty, 7), kReadVersion1);
    const Bytes reply = {0xFF, 0x01, 0x06, 0x07};
    Bytes echoAndReply = kReadVersion1;
    echoAndReply.insert(echoAndReply.end(), reply.begin(), reply.end());
    ASSERT_EQ(pty->Write(echoAndReply.data(), echoAndReply.size()), 11);
    EXPECT_EQ(c.events.WaitData(4), reply);

    ASSERT_EQ(c.ctrl->SendData(kReadVersion1.data(), 7), 0);
    ASSERT_EQ(HearFromLine(*pty, 7), kReadVersion1);
    const Bytes other = {0xFF, 0x02, 0x90, 0x20, 0x00, 0x00, 0xB2};  // another master's frame
    ASSERT_EQ(pty->Write(other.data(), other.size()), 7);
    EXPECT_TRUE(c.events.WaitCode("S8"));
    EXPECT_THAT(c.events.Snapshot(), ElementsAre("S1", "S4", "E0x60008", "S8"));
    const std::string cause = c.ctrl->LastErrorDetail().cause;
    EXPECT_NE(cause.find("Collision on the bus at serial port " + pty->SlavePath() +
                         ": sent FF 01 90 20 00 00 B1, heard FF 02 90 20 00 00 B2"),
              std::string::npos)
        << cause;
    EXPECT_EQ(c.events.WaitData(4), reply) << "nothing of the collision reached the client";
}

// The adapter pulled out, then plugged in again (a new device under the same name): the next
// client opens the port as if nothing had happened.
TEST_F(LinkTest, ALostLineOpensAgainOnceTheDeviceIsBack) {
    std::string error;
    auto pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("kes-tty-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty->SlavePath(), link);
    Start({}, [&](dvrd::DvrConfig& config) {
        config.ports[1] = dvrd::PortEntry{1, link.string(), std::nullopt, {}};
    });
    {
        Client c;
        LoginAndOpen(c, 1);
        pty.reset();  // pulled out
        EXPECT_TRUE(c.events.WaitCode("S8"));
        EXPECT_NE(c.ctrl->LastErrorDetail().cause.find("hung up"), std::string::npos)
            << c.ctrl->LastErrorDetail().cause;
    }
    pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty->SlavePath(), link);
    Client next;
    LoginAndOpen(next, 1);
    ASSERT_EQ(next.ctrl->SendData(kReadVersion1.data(), 7), 0);
    EXPECT_EQ(HearFromLine(*pty, 7), kReadVersion1);
    std::filesystem::remove(link);
}

}  // namespace
}  // namespace kes
