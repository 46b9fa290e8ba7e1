// The network backends where this build has none (Windows): a clear refusal, not a silent
// fallback to a local port of the same name.
#include "serial/net/NetLines.h"

namespace kes::net {
namespace {

std::unique_ptr<SerialLine> Refuse(const std::string& url, std::string* error) {
    *error = "Serial lines on device servers (" + url +
             ") are not available in this build: use a local COM port";
    return nullptr;
}

}  // namespace

std::unique_ptr<SerialLine> OpenSocketLine(const std::string& url, const std::string& /*rest*/,
                                           uint32_t /*timeoutMs*/, std::string* error) {
    return Refuse(url, error);
}

std::unique_ptr<SerialLine> OpenRfc2217Line(const std::string& url, const std::string& /*rest*/,
                                            const LineSettings& /*line*/, uint32_t /*timeoutMs*/,
                                            std::string* error) {
    return Refuse(url, error);
}

}  // namespace kes::net
