#include <sys/stat.h>

#include <cerrno>

#include "cli/DirectSession.h"
#include "cli/ExitCodes.h"
#include "serial/SerialLine.h"

namespace kes::cli {

int PortOpenExitCode(const std::string& device, const std::string& reason) {
    // A device server that another client holds is busy; one that cannot be reached or set
    // up did not open.
    if (IsNetworkSerialName(device))
        return reason.find("is busy") != std::string::npos ? kExitPortBusy : kExitPortNotOpened;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kExitNoSuchPort : kExitPortNotOpened;
    // The driver names the cause in its reason; a plain file or folder is no serial port.
    if (!S_ISCHR(info.st_mode) || reason.find("is not a serial port") != std::string::npos)
        return kExitNotSerial;
    if (reason.find("does not exist") != std::string::npos) return kExitNoSuchPort;
    if (reason.find("is busy") != std::string::npos) return kExitPortBusy;
    return kExitPortNotOpened;
}

}  // namespace kes::cli
