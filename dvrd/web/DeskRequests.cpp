/*
 * Turns what the browser sends (a request's path, a JSON body, an upgrade's query) into checked
 * values, or into a refusal. ParsePortRoute() answers nullopt for a path it does not know; the
 * body and query parsers return a BadRequest whose sentence says what was expected. Numbers
 * written as text go through Number(), with NumberIn() adding a range where the value is a panel
 * field. The functions share no changing state and do no I/O, so they can be called in any order.
 */
#include "dvrd/web/DeskRequests.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "camera/ImageChecksum.h"

namespace kes::dvrd::web {
namespace {

using Json = nlohmann::json;

// Nine characters at most keep the value within a 32-bit int (999999999 fits), so length is
// refused before parsing. from_chars stops at the first character it cannot use, hence the check
// that it reached the end: "12x" is refused, not read as 12.
std::optional<int> Number(std::string_view text) {
    int value = 0;
    if (text.empty() || text.size() > 9) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A whole number of the JSON body within [low, high]; nullopt otherwise.
std::optional<int> IntField(const Json& object, const char* key, int low, int high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Compared as 64 bits before narrowing: 4294967297 cast to int first would typically become 1
    // and pass as an ID.
    const auto value = it->get<int64_t>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// A number the panel takes in a text field: decimal digits alone, within [low, high].
std::optional<int> NumberIn(std::string_view text, int low, int high) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto value = Number(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

struct Named {
    const char* name;
    ServiceCommand command;
};
// The names a request's "command" may have, matched exactly and with case. A new entry that takes
// a value also needs a case in ParseServiceRequest()'s switch, or its value is ignored.
constexpr Named kCommands[] = {
    {"shading", ServiceCommand::kShading},
    {"indoor", ServiceCommand::kIndoor},
    {"outdoor", ServiceCommand::kOutdoor},
    {"reset", ServiceCommand::kCameraReset},
    {"af", ServiceCommand::kAf},
    {"quick-af", ServiceCommand::kQuickAf},
    {"read-model", ServiceCommand::kReadModel},
    {"set-model", ServiceCommand::kSetModel},
    {"set-box-model", ServiceCommand::kSetBoxModel},
    {"set-hw-info", ServiceCommand::kSetHwInfo},
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// "/api/ports/3/cameras/12/version" gives port 3, ID 12 and "version"; "/api/ports/3/scan?x=1"
// gives port 3, ID 0 and "scan". ID 0 marks a request on the port itself, which cannot be mistaken
// for a camera since those start at 1. Whether the port exists is not looked at here.
std::optional<PortRoute> ParsePortRoute(const std::string& target) {
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    constexpr std::string_view kPorts = "/api/ports/";
    if (!path.starts_with(kPorts)) return std::nullopt;
    std::string_view rest = path.substr(kPorts.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto port = Number(rest.substr(0, slash));
    if (!port) return std::nullopt;
    rest.remove_prefix(slash + 1);
    constexpr std::string_view kCameras = "cameras/";
    if (!rest.starts_with(kCameras)) {
        if (rest != "scan" && rest != "upgrade" && rest != "upgrade/events" && rest != "history")
            return std::nullopt;
        return PortRoute{*port, 0, std::string(rest)};
    }
    rest.remove_prefix(kCameras.size());
    const size_t next = rest.find('/');
    if (next == std::string_view::npos) return std::nullopt;
    const auto id = Number(rest.substr(0, next));
    if (!id || *id < 1 || *id > 255) return std::nullopt;
    const std::string_view what = rest.substr(next + 1);
    // Only the shape is checked for a camera's action: one non-empty segment. An unknown name
    // passes through, so the caller must deal with it.
    if (what.empty() || what.find('/') != std::string_view::npos) return std::nullopt;
    return PortRoute{*port, static_cast<uint8_t>(*id), std::string(what)};
}

std::variant<ScanRange, BadRequest> ParseScanRange(const std::string& body) {
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value,
    // tested below.
    const Json value = Json::parse(body, nullptr, false);
    const BadRequest bad{
        "A scan gives a range of RS-485 IDs {\"from\": 1, \"to\": 255}, from 1 to 255, the first "
        "not above the last."};
    if (value.is_discarded() || !value.is_object()) return bad;
    const auto from = IntField(value, "from", 1, 255);
    const auto to = IntField(value, "to", 1, 255);
    if (!from || !to || *from > *to) return bad;
    return ScanRange{*from, *to};
}

std::variant<ServiceRequest, BadRequest> ParseServiceRequest(const std::string& body) {
    const Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return BadRequest{
            "A command is {\"command\": name, \"value\": text for the set commands}."};
    }
    const auto it = value.find("command");
    if (it == value.end() || !it->is_string()) {
        return BadRequest{
            "A command is {\"command\": name, \"value\": text for the set commands}."};
    }
    ServiceRequest request;
    request.name = it->get<std::string>();
    const Named* found = nullptr;
    for (const Named& n : kCommands) {
        if (request.name == n.name) found = &n;
    }
    if (found == nullptr) return BadRequest{"There is no service command '" + request.name + "'."};
    request.command = found->command;

    std::string text;
    // A whole number is turned into text, so 3 and "3" meet the same checks. A missing value
    // leaves the text empty, which the set commands refuse. The other commands ignore the value,
    // but one of another type, such as null, is still refused.
    if (const auto v = value.find("value"); v != value.end()) {
        if (v->is_string()) {
            text = v->get<std::string>();
        } else if (v->is_number_integer()) {
            text = std::to_string(v->get<int64_t>());
        } else {
            return BadRequest{"A command's value is a text."};
        }
    }
    switch (request.command) {
        case ServiceCommand::kSetModel: {
            const auto variant = NumberIn(text, 0, 9);
            if (!variant) return BadRequest{"Choose a model variant (0 to 9)."};
            request.modelVariant = *variant;
            break;
        }
        case ServiceCommand::kSetBoxModel: {
            const auto box = NumberIn(text, 0, 1);
            if (!box) return BadRequest{"Choose BOX-30Hz (0) or BOX-25Hz (1)."};
            request.boxVariant = *box;
            break;
        }
        case ServiceCommand::kSetHwInfo: {
            // "hw,lens,etc", with the panel's ranges.
            const size_t a = text.find(',');
            // Exactly two commas are required: "12,3,4" gives a = 2 and b = 4, and so the pieces
            // "12", "3" and "4". Without a first comma b is npos too, and one test covers both.
            const size_t b = a == std::string::npos ? a : text.find(',', a + 1);
            if (b == std::string::npos || text.find(',', b + 1) != std::string::npos) {
                return BadRequest{"H/W, Lens and etc are given as \"hw,lens,etc\"."};
            }
            const std::string_view all(text);
            const auto hw = NumberIn(all.substr(0, a), 0, 100);
            const auto lens = NumberIn(all.substr(a + 1, b - a - 1), 0, 15);
            const auto etc = NumberIn(all.substr(b + 1), 0, 15);
            if (!hw) return BadRequest{"Please enter an integer between 0 and 100 for H/W."};
            if (!lens) return BadRequest{"Please enter an integer between 0 and 15 for Lens."};
            if (!etc) return BadRequest{"Please enter an integer between 0 and 15 for etc."};
            request.hw = static_cast<uint8_t>(*hw);
            request.lens = static_cast<uint8_t>(*lens);
            request.etc = static_cast<uint8_t>(*etc);
            break;
        }
        default:
            break;
    }
    return request;
}

// Decodes one query value: "a+b%2Bc" becomes "a b+c", as %2B is 2 * 16 + 11 = 43, the plus sign. A
// cut or non-hex escape fails the whole text. The result is raw bytes and may hold a NUL from %00,
// which the caller must check for.
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::variant<UpgradeQuery, BadRequest> ParseUpgradeQuery(const std::string& target) {
    const size_t question = target.find('?');
    const std::string_view query = question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(target).substr(question + 1);
    std::optional<std::string> name, model, loader, sha256;
    size_t at = 0;
    // For "name=a.bin&model=rev1" (21 bytes) the first pair ends at 10 and the next starts at 11;
    // that one ends at 21, so at becomes 22 and the loop stops. A trailing & gives one empty pair,
    // which matches no key.
    while (at <= query.size() && !query.empty()) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // Keys are compared as sent, undecoded. Values are decoded before the key is looked up, so
        // a bad escape under an unknown key refuses the query too.
        const auto value =
            PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return BadRequest{"The upgrade's query is not well encoded."};
        std::optional<std::string>* slot = key == "name"     ? &name
                                           : key == "model"  ? &model
                                           : key == "loader" ? &loader
                                           : key == "sha256" ? &sha256
                                                             : nullptr;
        // Unknown keys are skipped, even when repeated. For known ones presence counts, not
        // content: "name=&name=x" is refused as a repeat.
        if (slot != nullptr) {
            if (slot->has_value())
                return BadRequest{"The upgrade's query names '" + std::string(key) + "' twice."};
            *slot = *value;
        }
        at = end + 1;
    }
    UpgradeQuery q;
    if (!name || name->empty() || name->find('\0') != std::string::npos) {
        return BadRequest{"An upgrade names its image file (name=)."};
    }
    // The browser gives the file's name alone; a path in it would only mislead the name check.
    if (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
        name->size() > 255) {
        return BadRequest{
            "The image's name is a file name, without folders, of at most 255 bytes."};
    }
    q.name = *name;
    if (!model || (*model != "rev1" && *model != "rev2")) {
        return BadRequest{
            "An upgrade gives the camera's model revision: model=rev1 or model=rev2."};
    }
    q.modelRev = *model == "rev1" ? 0 : 1;
    // A bare "loader" without a value arrives as an empty text and is refused here; leaving the
    // key out means no loader upgrade.
    if (loader && *loader != "0" && *loader != "1") {
        return BadRequest{"loader= is 0 or 1 (Loader Upgrade)."};
    }
    q.loaderUpgrade = loader && *loader == "1";
    // An empty sha256= counts as not given, so an empty q.sha256 in the result means that the
    // browser sent no digest, never that it sent a bad one.
    if (sha256 && !sha256->empty()) {
        q.sha256 = NormaliseSha256(*sha256);
        if (q.sha256.empty()) return BadRequest{"sha256= is a SHA-256 digest: 64 hex digits."};
    }
    return q;
}

}  // namespace kes::dvrd::web
