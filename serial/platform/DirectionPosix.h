// Direction control on a terminal device: RTS by TIOCMBIS/TIOCMBIC, the drain by tcdrain, and
// the kernel's RS-485 mode by TIOCSRS485.
#pragma once

#include <linux/serial.h>

#include <memory>

#include "serial/DirectedLine.h"

namespace kes {

// The kernel's RS-485 settings for `direction`, from the device's `current` ones.
serial_rs485 KernelRs485For(const Direction& direction, const serial_rs485& current);

// The signals of the open terminal `fd` (which the caller keeps open longer than the object).
std::unique_ptr<DirectionSignals> TerminalDirectionSignals(int fd);

}  // namespace kes
