// The daemon's ports on serial devices: pseudo-terminals stand in for the lines (POSIX only;
// the Windows serial line has tests of its own under Wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kes
