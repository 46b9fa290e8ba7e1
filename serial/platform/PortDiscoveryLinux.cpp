// The system's serial ports on Linux: every tty in sysfs that has a device behind it (USB
// adapters, PCI and PNP ports), except the placeholder ports of the legacy 8250 driver, which
// exist whether or not there is hardware (their controller is on the "platform" bus). Newer
// kernels put a port device of the "serial-base" bus between the tty and its controller.
#include <filesystem>
#include <system_error>

#include "serial/PortDiscovery.h"

namespace kes {

std::vector<std::string> SystemSerialPorts(const std::string& systemRoot) {
    namespace fs = std::filesystem;
    const fs::path root(systemRoot);
    std::vector<std::string> ports;
    std::error_code ec;
    fs::directory_iterator it(root / "sys/class/tty", ec);
    if (ec) return ports;
    for (const auto& entry : it) {
        const fs::path device = entry.path() / "device";
        if (!fs::exists(device, ec)) continue;
        fs::path controller = fs::canonical(device, ec);
        if (ec) continue;
        fs::path bus = fs::read_symlink(controller / "subsystem", ec).filename();
        for (int up = 0; !ec && bus == "serial-base" && up < 4; ++up) {
            controller = controller.parent_path();
            bus = fs::read_symlink(controller / "subsystem", ec).filename();
        }
        if (!ec && bus == "platform") continue;
        ports.push_back("/dev/" + entry.path().filename().string());
    }
    return ports;
}

}  // namespace kes
