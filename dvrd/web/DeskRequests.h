// What the console's requests on a port or a camera say, read and checked before anything
// reaches the bus: the route, a scan's ID range, a service command with its value, an
// upgrade's query. Pure functions over the request's text, so they are tested and fuzzed
// without sockets or cameras.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "camera/ServiceCommands.h"

namespace kes::dvrd::web {

// A request on a port: /api/ports/{n}/{what}, where what is "scan", "upgrade",
// "upgrade/events", or "cameras/{id}/{request}" (then id is set).
struct PortRoute {
    int32_t port = 0;
    uint8_t id = 0;  // 0: a request on the port itself
    // "scan", "upgrade", "upgrade/events", "history", or the camera's "version", ...
    std::string what;
};
// nullopt when the target is no request on a port (or names a camera ID outside 1..255).
std::optional<PortRoute> ParsePortRoute(const std::string& target);

// A refusal of a request's content: the sentence for the person (status 400).
struct BadRequest {
    std::string text;
};

// A scan's {"from": 1, "to": 255}.
struct ScanRange {
    int from = 1;
    int to = 255;
};
std::variant<ScanRange, BadRequest> ParseScanRange(const std::string& body);

// A service command of the panel, with its values as the panel takes them.
struct ServiceRequest {
    std::string name;  // "shading", "set-model", ...
    ServiceCommand command = ServiceCommand::kShading;
    int32_t modelVariant = 0;  // set-model: 0..9
    int32_t boxVariant = 0;    // set-box-model: 0 (BOX-30Hz) or 1 (BOX-25Hz)
    uint8_t hw = 0;            // set-hw-info: H/W 0..100, Lens and etc 0..15
    uint8_t lens = 0;
    uint8_t etc = 0;
};
std::variant<ServiceRequest, BadRequest> ParseServiceRequest(const std::string& body);

// An upgrade's query: ?name=&model=rev1|rev2&loader=0|1&sha256=.
struct UpgradeQuery {
    std::string name;      // the file's name as the browser chose it (UTF-8)
    int32_t modelRev = 1;  // 0 = Rev1.0, 1 = Rev2.0
    bool loaderUpgrade = false;
    std::string sha256;  // lowercase hex; empty when none was given
};
std::variant<UpgradeQuery, BadRequest> ParseUpgradeQuery(const std::string& target);

// Percent-decoding of a query value ('+' is a space); nullopt when an escape is broken.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace kes::dvrd::web
