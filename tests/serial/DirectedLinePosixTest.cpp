// Direction control on Linux: the kernel's RS-485 settings made from the direction setting, and
// a real device (a pty) that refuses each mode.
#include <gtest/gtest.h>

#include <string>

#include "serial/BusOptions.h"
#include "serial/PseudoTerminal.h"
#include "serial/SerialLine.h"
#include "serial/platform/DirectionPosix.h"

namespace kes {
namespace {

TEST(DirectedLine, KernelModeSettings) {
    serial_rs485 current{};
    current.flags = SER_RS485_RX_DURING_TX | SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS;
    const serial_rs485 on =
        KernelRs485For(*ParseDirection("kernel,before=1,after=2", nullptr), current);
    EXPECT_EQ(on.flags, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_TERMINATE_BUS);
    EXPECT_EQ(on.delay_rts_before_send, 1u);
    EXPECT_EQ(on.delay_rts_after_send, 2u);
    const serial_rs485 low = KernelRs485For(*ParseDirection("kernel,rts-low", nullptr), current);
    EXPECT_EQ(low.flags, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS);
}

// A pty has neither an RS-485 mode nor an RTS line: each mode is refused at open, with the
// setting to change; none opens as before.
TEST(DirectedLine, APtyRefusesEachModeAtOpen) {
    std::string error;
    auto pty = PseudoTerminal::Open(&error);
    ASSERT_TRUE(pty) << error;
    for (const char* mode : {"kernel", "rts"}) {
        SCOPED_TRACE(mode);
        BusOptions bus;
        bus.direction = *ParseDirection(mode, nullptr);
        error.clear();
        EXPECT_FALSE(OpenSerialLine(pty->SlavePath(), LineSettings{}, bus, &error));
        EXPECT_NE(error.find("Serial port " + pty->SlavePath() + " refuses direction control"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("set the direction setting"), std::string::npos) << error;
    }
    // The refused open left the device free.
    EXPECT_TRUE(OpenSerialLine(pty->SlavePath(), LineSettings{}, BusOptions{}, &error)) << error;
}

}  // namespace
}  // namespace kes
