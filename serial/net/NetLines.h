// The network backends of OpenSerialLine. `url` is the whole name (for messages), `rest` what
// follows the scheme's "://"; connecting and any negotiation end within timeoutMs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/LineSettings.h"
#include "serial/SerialLine.h"

namespace kes::net {

std::unique_ptr<SerialLine> OpenSocketLine(const std::string& url, const std::string& rest,
                                           uint32_t timeoutMs, std::string* error);
std::unique_ptr<SerialLine> OpenRfc2217Line(const std::string& url, const std::string& rest,
                                            const LineSettings& line, uint32_t timeoutMs,
                                            std::string* error);

}  // namespace kes::net
