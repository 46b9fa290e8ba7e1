// Local ports as a Linux system names them.
#include "cli/DirectCommands.h"

namespace kes::cli {

const char* LocalPortExample() { return "/dev/ttyUSB0"; }

const char* NoPortsAdvice() {
    return "Plug in the RS-485 adapter, or give a port it does not list (a pseudo-terminal, a "
           "udev symlink) with --port PATH.";
}

}  // namespace kes::cli
