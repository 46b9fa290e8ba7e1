// Windows names ports in the device namespace, where a file's mode tells nothing: whether the
// name is a device at all is the DOS device table's answer.
#include <windows.h>

#include "cli/DirectSession.h"
#include "cli/ExitCodes.h"
#include "serial/SerialLine.h"

namespace kes::cli {

int PortOpenExitCode(const std::string& device, const std::string& reason) {
    // A device server that another client holds is busy; one that cannot be reached or set
    // up did not open.
    if (IsNetworkSerialName(device))
        return reason.find("is busy") != std::string::npos ? kExitPortBusy : kExitPortNotOpened;
    if (reason.find("is busy") != std::string::npos) return kExitPortBusy;
    // Opened, but the comm API refused it: a file or another device, no serial port.
    if (reason.find("line settings of") != std::string::npos ||
        reason.find("is not a serial port") != std::string::npos)
        return kExitNotSerial;
    std::string name = device;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    const std::wstring wide(name.begin(), name.end());
    wchar_t target[1024];
    if (name.find_first_of("\\/:") != std::string::npos ||
        QueryDosDeviceW(wide.c_str(), target, static_cast<DWORD>(std::size(target))) == 0)
        return kExitNoSuchPort;
    return kExitPortNotOpened;
}

}  // namespace kes::cli
