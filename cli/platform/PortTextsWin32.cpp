// Local ports as Windows names them.
#include "cli/DirectCommands.h"

namespace kes::cli {

const char* LocalPortExample() { return "COM3"; }

const char* NoPortsAdvice() {
    return "Plug in the RS-485 adapter and look up its COM port in Device Manager (Ports "
           "(COM & LPT)), then give it with --port COMn.";
}

}  // namespace kes::cli
