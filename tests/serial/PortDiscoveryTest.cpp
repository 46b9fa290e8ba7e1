#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "serial/PortDiscovery.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

// A fake /sys: ttys with and without a device, on the buses a real machine has.
class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kes-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "sys/bus");
        for (const char* bus : {"usb-serial", "platform", "pnp", "serial-base", "pci"})
            fs::create_directories(root_ / "sys/bus" / bus);
        fs::create_directories(root_ / "sys/class/tty");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A tty whose device chain is `buses`, innermost first (empty: a virtual tty).
    void AddTty(const std::string& name, std::vector<std::string> buses) {
        fs::path dev = root_ / "sys/devices" / name;
        fs::path device;
        for (auto it = buses.rbegin(); it != buses.rend(); ++it) {
            dev /= "d";
            fs::create_directories(dev);
            fs::create_directory_symlink(root_ / "sys/bus" / *it, dev / "subsystem");
            device = dev;
        }
        const fs::path tty = root_ / "sys/devices/tty" / name;
        fs::create_directories(tty);
        if (!buses.empty()) fs::create_directory_symlink(device, tty / "device");
        fs::create_directory_symlink(tty, root_ / "sys/class/tty" / name);
    }

    fs::path root_;
};

TEST_F(FakeSysfs, ListsPortsWithHardwareBehindThem) {
    AddTty("ttyUSB0", {"usb-serial"});
    AddTty("ttyS0", {"serial-base", "serial-base", "pnp"});       // a real on-board port
    AddTty("ttyS1", {"serial-base", "serial-base", "platform"});  // a placeholder
    AddTty("ttyS2", {"platform"});                                // an older kernel's placeholder
    AddTty("ttyACM0", {"usb-serial"});
    AddTty("tty5", {});  // a console
    auto ports = SystemSerialPorts(root_.string());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
}

TEST_F(FakeSysfs, NoTtyClassMeansNoPorts) {
    fs::remove_all(root_ / "sys/class");
    EXPECT_TRUE(SystemSerialPorts(root_.string()).empty());
}

TEST(SortedList, InsertsAsASortedListControl) {
    // COM3, COM1, COM10 in that order read COM1, COM10, COM3; equal names both stay.
    std::vector<std::string> list;
    for (const char* name : {"COM3", "COM1", "COM10", "com1", "/dev/ttyUSB0"}) {
        list.insert(list.begin() + static_cast<long>(SortedInsertPosition(list, name)), name);
    }
    EXPECT_EQ(list, (std::vector<std::string>{"/dev/ttyUSB0", "COM1", "com1", "COM10", "COM3"}));
}

}  // namespace
}  // namespace kes
