// The port list from the registry. HKEY_LOCAL_MACHINE is redirected to a key of the test's own
// under HKEY_CURRENT_USER, so the machine's real ports neither show up nor change.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serial/PortDiscovery.h"

namespace kes {
namespace {

constexpr wchar_t kFakeMachine[] = L"Software\\KestruneTest\\Machine";

class PortDiscoveryWin32 : public ::testing::Test {
  protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kFakeMachine);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kFakeMachine, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &machine_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (serialComm_) RegCloseKey(serialComm_);
        if (machine_) RegCloseKey(machine_);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KestruneTest");
    }

    void MakeSerialComm() {
        ASSERT_EQ(RegCreateKeyExW(machine_, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &serialComm_, nullptr),
                  ERROR_SUCCESS);
    }
    void AddPort(const std::wstring& device, const std::wstring& port) {
        RegSetValueExW(serialComm_, device.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(port.c_str()),
                       static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    }

    HKEY machine_ = nullptr;
    HKEY serialComm_ = nullptr;
};

TEST_F(PortDiscoveryWin32, NoKeyMeansNoPorts) { EXPECT_TRUE(SystemSerialPorts().empty()); }

TEST_F(PortDiscoveryWin32, ListsEachPortAndPassesOverValuesThatAreNoPortName) {
    MakeSerialComm();
    AddPort(L"\\Device\\Serial0", L"COM1");
    // Too long to be a port name, in the data and in the name: the ports after them still count.
    AddPort(L"\\Device\\Odd", std::wstring(300, L'X'));
    AddPort(std::wstring(300, L'N'), L"COM7");
    const DWORD number = 5;
    RegSetValueExW(serialComm_, L"\\Device\\Number", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&number), sizeof number);
    AddPort(L"\\Device\\VCP0", L"COM12");

    auto ports = SystemSerialPorts();
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM12"}));
}

}  // namespace
}  // namespace kes
