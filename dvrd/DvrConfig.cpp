/*
 * Turns the TOML text of a configuration into a checked DvrConfig, and edits the users in such a
 * text. LoadConfigFile reads the file and hands it to ParseConfig, which refuses unknown top-level
 * keys, then goes through the tables one by one, with a helper for each larger one. The helpers
 * share one pattern: they return false with a reason in *error, and the first failure ends the
 * parse, so a caller gets a whole configuration or none. SetUserInConfigText works on the lines of
 * the text instead of the parsed tree and parses its own result before handing it over.
 */
#include "dvrd/DvrConfig.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <sstream>

#include "camsim/CameraDescription.h"

namespace kes::dvrd {
namespace {

// The order is part of the protocol: LineFromParams uses the client's LineParam1 as an index into
// this table, so a rate moved or inserted here would change what the existing numbers mean.
constexpr std::array<uint32_t, 10> kBauds = {300,  600,   1200,  2400,  4800,
                                             9600, 19200, 38400, 57600, 115200};

// Gives a prefix such as "dvrd.toml:12", with lines counted from 1.
std::string Where(const std::string& file, const toml::node& node) {
    return file + ":" + std::to_string(node.source().begin.line);
}

// Refuses keys that this version does not know, so that a typo is not silently ignored.
bool OnlyKnownKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                   const std::string& file, const std::string& what, std::string* error) {
    for (auto&& [key, node] : table) {
        bool ok = false;
        for (auto k : known) ok = ok || key.str() == k;
        if (!ok) {
            *error = Where(file, node) + ": unknown key '" + std::string(key.str()) + "' in " +
                     what + ": check its spelling against docs/dvrd.md";
            return false;
        }
    }
    return true;
}

// An integer key within [lo, hi]; absent keys keep *out.
bool ReadInt(const toml::table& table, std::string_view key, int64_t lo, int64_t hi,
             const std::string& file, const std::string& what, int64_t* out, std::string* error) {
    const toml::node* node = table.get(key);
    // An absent key is a success here, so a key that must be present needs a check of its own, as
    // ReadPort does for number.
    if (node == nullptr) return true;
    // value_exact converts nothing: 5.0 or "5" is refused where 5 is wanted. The range is checked
    // in 64 bits, so callers can narrow the result afterwards without losing digits.
    const auto v = node->value_exact<int64_t>();
    if (!v || *v < lo || *v > hi) {
        *error = Where(file, *node) + ": " + what + "." + std::string(key) +
                 " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    *out = *v;
    return true;
}

bool ReadString(const toml::table& table, std::string_view key, const std::string& file,
                const std::string& what, std::string* out, std::string* error) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto v = node->value_exact<std::string>();
    if (!v) {
        *error = Where(file, *node) + ": " + what + "." + std::string(key) + " must be a text";
        return false;
    }
    *out = *v;
    return true;
}

// A port's echo and direction keys: for a device only (a simulated bus has no adapter).
bool ReadBusOptions(const toml::table& t, const std::string& file, PortEntry& entry,
                    std::string* error) {
    // Relies on entry.number and entry.devicePath being filled in already, so ReadPort calls this
    // after it has read both.
    const std::string port = "port " + std::to_string(entry.number);
    for (const char* key : {"echo", "direction"}) {
        const toml::node* node = t.get(key);
        if (node == nullptr) continue;
        if (entry.devicePath.empty()) {
            *error = Where(file, *node) + ": " + key + " of " + port +
                     " belongs to a device; a simulated bus has no adapter";
            return false;
        }
        const auto text = node->value_exact<std::string>();
        if (std::string(key) == "echo") {
            // A value that is not a text takes the same path as an unknown word: both leave mode
            // empty and get the message with the three allowed words.
            const auto mode = text ? ParseEchoMode(*text) : std::nullopt;
            if (!mode) {
                *error = Where(file, *node) + ": echo of " + port +
                         " must be \"auto\", \"on\" or \"off\"";
                return false;
            }
            entry.bus.echo = *mode;
        } else {
            // This preset reason is the one shown when the value is not a text, because
            // ParseDirection is not called then and cannot give its own.
            std::string why = "write it as a text, e.g. \"rts\"";
            const auto direction = text ? ParseDirection(*text, &why) : std::nullopt;
            if (!direction) {
                *error = Where(file, *node) + ": direction of " + port + ": " + why;
                return false;
            }
            entry.bus.direction = *direction;
        }
    }
    return true;
}

// Reads one [[port]] table into a local entry and adds it to config.ports as the last step, so a
// refused port leaves the map as it was. The order matters: the number comes first because later
// messages name it, and the device comes before the keys that depend on which kind of port this
// is.
bool ReadPort(const toml::table& t, const std::string& file, DvrConfig& config,
              std::string* error) {
    const std::string what = "[[port]]";
    if (!OnlyKnownKeys(t,
                       {"number", "device", "cameras", "line", "baud", "data_bits", "parity",
                        "stop_bits", "echo", "direction"},
                       file, what, error)) {
        return false;
    }
    PortEntry entry;
    int64_t number = 0;
    // ReadInt would let a missing number through as 0, and the message would then speak of a port
    // 0 that nobody wrote.
    if (t.get("number") == nullptr) {
        *error = Where(file, t) +
                 ": a [[port]] needs its number (1 to 3, or 11 to 26 for CH1 "
                 "to CH16)";
        return false;
    }
    // This range is only the outer frame; the gap from 4 to 10 is left to ValidPortNumber. A 7
    // passes here and is refused there, while 27 already fails here.
    if (!ReadInt(t, "number", 1, 26, file, what, &number, error)) return false;
    entry.number = static_cast<int32_t>(number);
    if (!ValidPortNumber(entry.number)) {
        *error = Where(file, t) + ": port number " + std::to_string(number) +
                 " is neither a serial port (1 to 3) nor a coax channel (11 to 26)";
        return false;
    }
    // The assignment at the end would otherwise silently replace the earlier port of the same
    // number.
    if (config.ports.count(entry.number) != 0) {
        *error = Where(file, t) + ": port " + std::to_string(number) + " is listed twice";
        return false;
    }
    if (!ReadString(t, "device", file, what, &entry.devicePath, error)) return false;
    const toml::node* cameras = t.get("cameras");
    // Both sides are equal in exactly the two wrong cases: neither is given (true == true) or both
    // are (false == false). An empty device text counts as no device. An empty list of cameras
    // counts as cameras, and gives a simulated bus with nobody on it.
    if (entry.devicePath.empty() == (cameras == nullptr)) {
        *error = Where(file, t) + ": port " + std::to_string(number) +
                 " needs either a device (a serial device path) or cameras (a simulated bus)";
        return false;
    }
    if (cameras != nullptr) {
        const toml::array* list = cameras->as_array();
        if (list == nullptr) {
            *error = Where(file, *cameras) + ": cameras must be a list of camera descriptions";
            return false;
        }
        // The set lives for one port, so the same id may appear again on another port, which is a
        // separate bus.
        std::set<uint8_t> ids;
        for (const toml::node& item : *list) {
            const auto text = item.value_exact<std::string>();
            camsim::CameraConfig camera;
            std::string why;
            // The text is tested first, since the parser can only be given a value that is one.
            // The message below makes the same distinction, because why is still empty when the
            // parser was not called.
            if (!text || !camsim::ParseCameraDescription(*text, &camera, &why)) {
                *error = Where(file, item) + ": camera of port " + std::to_string(number) + ": " +
                         (text ? why : "write it as a text, e.g. \"id=1,type=B\"");
                return false;
            }
            // insert reports false in second when the id is already there, so one call both tests
            // and records it.
            if (!ids.insert(camera.id).second) {
                *error = Where(file, item) + ": two cameras with id " + std::to_string(camera.id) +
                         " on port " + std::to_string(number);
                return false;
            }
            entry.cameras.push_back(camera);
        }
    }
    if (const toml::node* line = t.get("line")) {
        const auto text = line->value_exact<std::string>();
        std::string why;
        // At this point a port without cameras is known to be a device port, as the check above
        // let exactly one of the two through.
        if (cameras == nullptr) {
            *error = Where(file, *line) + ": port " + std::to_string(number) +
                     ": line describes a simulated bus; a device's line is the real one";
            return false;
        }
        if (!text || !camsim::ParseLineDescription(*text, &entry.line, &why)) {
            *error = Where(file, *line) + ": port " + std::to_string(number) + ": " +
                     (text ? why : "write it as a text, e.g. \"echo,noise=3\"");
            return false;
        }
    }
    // One of the four keys is enough to fix the whole line. With only baud = 19200, the data bits,
    // parity and stop bits come from the defaults of LineSettings and no longer from the client's
    // parameters.
    const bool fixed = t.get("baud") || t.get("data_bits") || t.get("parity") || t.get("stop_bits");
    if (fixed) {
        LineSettings line;
        // The working copies start from the defaults, so that a key left out keeps its default,
        // and are 64 bits wide because ReadInt checks ranges before anything is narrowed.
        int64_t baud = line.baud, dataBits = line.dataBits, stopBits = line.stopBits;
        std::string parity(1, line.parity);
        // The baud rate may be any whole number in this range and need not be in kBauds: 250000 is
        // accepted here although no LineParam1 stands for it.
        if (!ReadInt(t, "baud", 50, 4000000, file, what, &baud, error) ||
            !ReadInt(t, "data_bits", 5, 8, file, what, &dataBits, error) ||
            !ReadInt(t, "stop_bits", 1, 2, file, what, &stopBits, error) ||
            !ReadString(t, "parity", file, what, &parity, error)) {
            return false;
        }
        // Lower case is refused. This also guarantees exactly one character, which parity[0] below
        // depends on.
        if (parity != "N" && parity != "O" && parity != "E") {
            *error = Where(file, t) + ": parity must be \"N\", \"O\" or \"E\"";
            return false;
        }
        line.baud = static_cast<uint32_t>(baud);
        line.dataBits = static_cast<uint8_t>(dataBits);
        line.stopBits = static_cast<uint8_t>(stopBits);
        line.parity = parity[0];
        entry.fixedLine = line;
    }
    if (!ReadBusOptions(t, file, entry, error)) return false;
    // Using entry.number beside the move is fine: std::move is only a cast, and the entry is
    // emptied by the assignment, after the key has been read.
    config.ports[entry.number] = std::move(entry);
    return true;
}

// Writes a user name as a TOML key. A name such as anna-2 stays bare; j.doe is quoted, because
// bare it would be a dotted key and open a table j with a key doe inside. An empty name is quoted
// too.
std::string BareOrQuotedKey(const std::string& key) {
    bool bare = !key.empty();
    for (char c : key) {
        bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    if (bare) return key;
    std::string out = "\"";
    for (char c : key) {
        // Only the quote and the backslash are escaped. Control characters would need escaping as
        // well, so the name must have passed ValidUserName first.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Line n of the parser is element n - 1 here. A final newline adds no empty element: "a\nb\n" and
// "a\nb" both give two lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// [login]: the throttle of failed logins and the plain login; [tls]: the identity's files,
// relative to the configuration's folder.
bool ReadLoginAndTls(const toml::table& root, const std::string& file, DvrConfig& config,
                     std::string* error) {
    if (const toml::table* t = root["login"].as_table()) {
        // th refers to the settings inside config, but the numbers are read into copies first and
        // stored together at the end, so a refused table does not leave half of them changed.
        ThrottleSettings& th = config.throttle;
        int64_t delay = th.delayMs, maxDelay = th.maxDelayMs, forget = th.forgetAfterMs,
                perSecond = th.maxFailuresPerSecond, known = th.knownAddressMs;
        if (!OnlyKnownKeys(*t,
                           {"delay_ms", "max_delay_ms", "forget_after_ms",
                            "max_failures_per_second", "known_address_ms", "allow_plain"},
                           file, "[login]", error) ||
            !ReadInt(*t, "delay_ms", 0, 600000, file, "login", &delay, error) ||
            !ReadInt(*t, "max_delay_ms", 0, 3600000, file, "login", &maxDelay, error) ||
            !ReadInt(*t, "forget_after_ms", 1000, 86400000, file, "login", &forget, error) ||
            !ReadInt(*t, "max_failures_per_second", 1, 100000, file, "login", &perSecond, error) ||
            !ReadInt(*t, "known_address_ms", 0, 4000000000, file, "login", &known, error)) {
            return false;
        }
        if (const toml::node* plain = t->get("allow_plain")) {
            const auto v = plain->value_exact<bool>();
            if (!v) {
                *error = Where(file, *plain) + ": login.allow_plain must be true or false";
                return false;
            }
            config.allowPlainLogin = *v;
        }
        // The values are positional, so their order here has to follow that of ThrottleSettings. A
        // longest delay below the first one is raised to it instead of being refused: delay_ms
        // 5000 with max_delay_ms 1000 gives 5000 for both.
        th = {static_cast<uint32_t>(delay), static_cast<uint32_t>(std::max(delay, maxDelay)),
              static_cast<uint32_t>(forget), static_cast<uint32_t>(perSecond),
              static_cast<uint32_t>(known)};
    }
    // The default names go through the same joining as configured ones, so the two paths are set
    // even without a [tls] table. For /etc/kes/dvrd.toml the key becomes /etc/kes/dvrd-key.pem. An
    // absolute name replaces the folder, and a configuration named without a folder leaves the
    // names relative to the working directory.
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::string certificate = "dvrd-cert.pem", key = "dvrd-key.pem";
    if (const toml::table* t = root["tls"].as_table()) {
        if (!OnlyKnownKeys(*t, {"certificate", "key"}, file, "[tls]", error) ||
            !ReadString(*t, "certificate", file, "tls", &certificate, error) ||
            !ReadString(*t, "key", file, "tls", &key, error)) {
            return false;
        }
    }
    config.tlsCertificateFile = (folder / certificate).string();
    config.tlsKeyFile = (folder / key).string();
    return true;
}

// [web]: the browser console; its own address and port, and optionally its own certificate
// chain and key (files relative to the configuration's folder).
// [record]: the daemon's record of readings and upgrades, on by default, next to this file
// unless it names another place.
bool ReadRecord(const toml::table& root, const std::string& file, DvrConfig& config,
                std::string* error) {
    // These defaults also hold when there is no [record] table at all, so a configuration that
    // does not mention the record still gets one.
    std::string name = "dvrd-record.sqlite";
    bool enabled = true;
    int64_t keepDays = 0;
    if (const toml::table* t = root["record"].as_table()) {
        if (!OnlyKnownKeys(*t, {"enabled", "file", "keep_days"}, file, "[record]", error) ||
            !ReadString(*t, "file", file, "record", &name, error) ||
            !ReadInt(*t, "keep_days", 0, 36500, file, "record", &keepDays, error)) {
            return false;
        }
        if (const toml::node* on = t->get("enabled")) {
            const auto v = on->value_exact<bool>();
            if (!v) {
                *error = Where(file, *on) + ": record.enabled must be true or false";
                return false;
            }
            enabled = *v;
        }
        // Joining an empty name to the folder would give the folder itself as the record's path.
        // The name is checked even when enabled is false.
        if (name.empty()) {
            *error = file + ": record.file must name a file";
            return false;
        }
    }
    // The empty path is the only sign that the record is switched off; enabled itself is not
    // stored.
    config.recordFile =
        enabled ? (std::filesystem::path(file).parent_path() / name).string() : std::string();
    config.recordKeepDays = static_cast<uint32_t>(keepDays);
    return true;
}

// Without a [web] table the defaults of WebConfig stay untouched. Otherwise the numbers are held
// in wider copies until every one is known to be in range, and are narrowed together at the end.
bool ReadWeb(const toml::table& root, const std::string& file, DvrConfig& config,
             std::string* error) {
    const toml::table* t = root["web"].as_table();
    if (t == nullptr) return true;
    web::WebConfig& w = config.web;
    int64_t port = w.listenPort, connections = static_cast<int64_t>(w.maxConnections),
            perAddress = static_cast<int64_t>(w.maxConnectionsPerAddress),
            sessionConnections = static_cast<int64_t>(w.maxSessionConnections),
            rate = w.requestsPerSecond, head = w.headTimeoutMs, body = w.bodyTimeoutMs,
            idle = w.idleTimeoutMs,
            uploadMiB = static_cast<int64_t>(w.uploadMemory / (1024 * 1024));
    std::string certificate, key;
    if (!OnlyKnownKeys(
            *t,
            {"enabled", "address", "port", "certificate", "key", "max_connections",
             "max_connections_per_address", "max_session_connections", "requests_per_second",
             "head_timeout_ms", "body_timeout_ms", "idle_timeout_ms", "upload_memory_mib"},
            file, "[web]", error) ||
        !ReadString(*t, "address", file, "web", &w.listenAddress, error) ||
        !ReadInt(*t, "port", 0, 65535, file, "web", &port, error) ||
        !ReadString(*t, "certificate", file, "web", &certificate, error) ||
        !ReadString(*t, "key", file, "web", &key, error) ||
        !ReadInt(*t, "max_connections", 1, 4096, file, "web", &connections, error) ||
        !ReadInt(*t, "max_connections_per_address", 1, 4096, file, "web", &perAddress, error) ||
        !ReadInt(*t, "max_session_connections", 1, 4096, file, "web", &sessionConnections, error) ||
        !ReadInt(*t, "requests_per_second", 1, 10000, file, "web", &rate, error) ||
        !ReadInt(*t, "head_timeout_ms", 100, 600000, file, "web", &head, error) ||
        !ReadInt(*t, "upload_memory_mib", 16, 4096, file, "web", &uploadMiB, error) ||
        !ReadInt(*t, "body_timeout_ms", 100, 600000, file, "web", &body, error) ||
        !ReadInt(*t, "idle_timeout_ms", 100, 3600000, file, "web", &idle, error)) {
        return false;
    }
    if (const toml::node* on = t->get("enabled")) {
        const auto v = on->value_exact<bool>();
        if (!v) {
            *error = Where(file, *on) + ": web.enabled must be true or false";
            return false;
        }
        w.enabled = *v;
    }
    // An empty text counts as not named, so certificate = "" together with a key is refused like a
    // missing certificate.
    if (certificate.empty() != key.empty()) {
        *error = Where(file, *t) +
                 ": web.certificate and web.key go together: name both, or neither for the "
                 "daemon's own key";
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    // When neither is named, both paths stay as they were and are not joined to the folder; a
    // joined empty name would no longer be empty and would look like a configured file.
    if (!certificate.empty()) {
        w.certificateFile = (folder / certificate).string();
        w.keyFile = (folder / key).string();
    }
    w.listenPort = static_cast<uint16_t>(port);
    w.maxConnections = static_cast<size_t>(connections);
    w.maxConnectionsPerAddress = static_cast<size_t>(perAddress);
    w.maxSessionConnections = static_cast<size_t>(sessionConnections);
    w.requestsPerSecond = static_cast<uint32_t>(rate);
    w.headTimeoutMs = static_cast<uint32_t>(head);
    w.uploadMemory = static_cast<size_t>(uploadMiB) * 1024 * 1024;
    w.bodyTimeoutMs = static_cast<uint32_t>(body);
    w.idleTimeoutMs = static_cast<uint32_t>(idle);
    return true;
}

}  // namespace

// The one place that defines the gap between the two groups: 3 and 11 are valid, 4 to 10 are not.
// Coax channel n has number n + 10.
bool ValidPortNumber(int32_t number) {
    return (number >= 1 && number <= 3) || (number >= 11 && number <= 26);
}

// Translates the client's four numbers. For example 5, 3, 0, 0 gives 9600 baud, 8 data bits,
// parity N and 1 stop bit.
std::optional<LineSettings> LineFromParams(const SerialSettings& s) {
    // The numbers come from the client and two of them index arrays below, so each is checked at
    // both ends before any is used. The test against zero has to come before the casts to unsigned
    // types, which would turn -1 into a huge index.
    if (s.LineParam1 < 0 || s.LineParam1 >= static_cast<int32_t>(kBauds.size()) ||
        s.LineParam2 < 0 || s.LineParam2 > 3 || s.LineParam3 < 0 || s.LineParam3 > 2 ||
        s.LineParam4 < 0 || s.LineParam4 > 1) {
        return std::nullopt;
    }
    LineSettings line;
    line.baud = kBauds[static_cast<size_t>(s.LineParam1)];
    line.dataBits = static_cast<uint8_t>(5 + s.LineParam2);
    // The index picks the letter: 0 is N, 1 is O, 2 is E. A 3 would reach the terminating zero of
    // the literal, hence the upper limit of 2 above.
    line.parity = "NOE"[s.LineParam3];
    line.stopBits = static_cast<uint8_t>(1 + s.LineParam4);
    return line;
}

// The file name is used for messages and as the base for relative paths; nothing is opened here.
std::optional<DvrConfig> ParseConfig(std::string_view text, const std::string& file,
                                     std::string* error) {
    std::string ignored;
    // From here on error can be written without a test, also by the helpers, when the caller does
    // not want the reason.
    if (error == nullptr) error = &ignored;
    toml::table root;
    try {
        // The name is given to the parser as the source, and the nodes keep their lines, which
        // Where needs later for its messages.
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        *error = file + ":" + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description());
        return std::nullopt;
    }
    // Tables are looked up by name below, so a misspelt one such as [lgoin] would otherwise just
    // seem absent and leave its defaults in force.
    if (!OnlyKnownKeys(root, {"listen", "link", "login", "tls", "users", "port", "web", "record"},
                       file, "the file", error)) {
        return std::nullopt;
    }
    DvrConfig config;

    if (const toml::table* listen = root["listen"].as_table()) {
        // Starts from the default, so a [listen] table with only an address keeps port 8000. Port
        // 0 is within the accepted range.
        int64_t port = config.listenPort;
        if (!OnlyKnownKeys(*listen, {"address", "port"}, file, "[listen]", error) ||
            !ReadString(*listen, "address", file, "listen", &config.listenAddress, error) ||
            !ReadInt(*listen, "port", 0, 65535, file, "listen", &port, error)) {
            return std::nullopt;
        }
        config.listenPort = static_cast<uint16_t>(port);
    }

    if (const toml::table* l = root["link"].as_table()) {
        int64_t login = config.timings.loginTimeoutMs, keep = config.timings.keepaliveMs,
                idle = config.timings.idleTimeoutMs,
                clients = static_cast<int64_t>(config.maxClients);
        int64_t pending = static_cast<int64_t>(config.maxPending),
                perAddress = static_cast<int64_t>(config.maxPendingPerAddress),
                proof = config.proofTimeoutMs;
        if (!OnlyKnownKeys(*l,
                           {"login_timeout_ms", "keepalive_ms", "idle_timeout_ms", "max_clients",
                            "max_pending", "max_pending_per_address", "proof_timeout_ms"},
                           file, "[link]", error) ||
            !ReadInt(*l, "login_timeout_ms", 100, 600000, file, "link", &login, error) ||
            !ReadInt(*l, "keepalive_ms", 100, 600000, file, "link", &keep, error) ||
            !ReadInt(*l, "idle_timeout_ms", 100, 3600000, file, "link", &idle, error) ||
            !ReadInt(*l, "max_clients", 1, 1024, file, "link", &clients, error) ||
            !ReadInt(*l, "max_pending", 1, 4096, file, "link", &pending, error) ||
            !ReadInt(*l, "max_pending_per_address", 1, 4096, file, "link", &perAddress, error) ||
            !ReadInt(*l, "proof_timeout_ms", 100, 600000, file, "link", &proof, error)) {
            return std::nullopt;
        }
        config.maxPending = static_cast<size_t>(pending);
        config.maxPendingPerAddress = static_cast<size_t>(perAddress);
        config.proofTimeoutMs = static_cast<uint32_t>(proof);
        // Equal values are refused as well. The comparison uses the values in force, so raising
        // only keepalive_ms can fail here against the default idle timeout, and the two then have
        // to be raised together.
        if (idle <= keep) {
            *error = Where(file, *l) +
                     ": link.idle_timeout_ms must be longer than "
                     "link.keepalive_ms, or idle links are dropped at once";
            return std::nullopt;
        }
        // Positional like the throttle settings: login, keepalive, idle, in the order of
        // link::Timings.
        config.timings = {static_cast<uint32_t>(login), static_cast<uint32_t>(keep),
                          static_cast<uint32_t>(idle)};
        config.maxClients = static_cast<size_t>(clients);
    }

    if (!ReadLoginAndTls(root, file, config, error)) return std::nullopt;
    if (!ReadWeb(root, file, config, error)) return std::nullopt;
    if (!ReadRecord(root, file, config, error)) return std::nullopt;

    if (const toml::node* users = root.get("users")) {
        const toml::table* t = users->as_table();
        if (t == nullptr) {
            *error = Where(file, *users) + ": users must be a table of user = \"verifier\"";
            return std::nullopt;
        }
        // The same name cannot come twice, as TOML refuses a repeated key while parsing. One bad
        // entry refuses the whole configuration instead of leaving that user out.
        for (auto&& [key, node] : *t) {
            const std::string name(key.str());
            const auto text = node.value_exact<std::string>();
            const auto verifier = text ? scram::ParseVerifier(*text) : std::nullopt;
            // The name is checked as well as the verifier because a quoted TOML key can hold
            // characters that a user name may not.
            if (!scram::ValidUserName(name) || !verifier) {
                // Never echo the value: it is a verifier.
                *error = Where(file, node) + ": the entry of user '" + name +
                         "' is not a valid SCRAM-SHA-256 verifier (or the name is not "
                         "acceptable): make it with 'kestrune-dvrd adduser'";
                return std::nullopt;
            }
            config.users.push_back({name, *verifier});
        }
    }

    if (const toml::node* ports = root.get("port")) {
        const toml::array* list = ports->as_array();
        // ReadPort takes a table by reference, and the loop dereferences as_table() without a
        // test; this check is what makes that valid for every item.
        if (list == nullptr || !list->is_array_of_tables()) {
            *error = Where(file, *ports) + ": write each port as a [[port]] table";
            return std::nullopt;
        }
        for (const toml::node& item : *list) {
            // Each port is checked against those already in config.ports, so of two with the same
            // number the later one in the file is reported.
            if (!ReadPort(*item.as_table(), file, config, error)) return std::nullopt;
        }
    }
    return config;
}

// The path has two uses in ParseConfig: it begins the messages, and its folder is the base for the
// certificate, key and record files.
std::optional<DvrConfig> LoadConfigFile(const std::string& path, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    std::string text;
    bool exists = false;
    if (!ReadConfigText(path, &text, &exists, error)) return std::nullopt;
    // ReadConfigText counts a missing file as a success and reports it through exists. Loading
    // needs a file, so here it becomes an error.
    if (!exists) {
        *error =
            "Cannot read the configuration file " + path + ": it does not exist; check the path";
        return std::nullopt;
    }
    return ParseConfig(text, path, error);
}

std::optional<UserEntry> MakeUserEntry(const std::string& user, std::string_view password,
                                       uint32_t iterations) {
    // The name is checked before the key derivation, whose cost grows with iterations. The entry
    // keeps only the verifier, not the password.
    if (!scram::ValidUserName(user)) return std::nullopt;
    auto verifier = scram::MakeVerifier(password, iterations);
    if (!verifier) return std::nullopt;
    return UserEntry{user, std::move(*verifier)};
}

// Edits lines rather than writing the parsed tree back, which would lose comments and layout. The
// steps are: parse to find the positions, change or add one line, parse the result, and only then
// assign it to text. On failure text is therefore unchanged.
bool SetUserInConfigText(std::string& text, const std::string& user,
                         const std::string& verifierText, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!scram::ValidUserName(user)) {
        *error = "The user name must be 1 to " + std::to_string(scram::kMaxUserName) +
                 " characters without control characters";
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        *error = "The configuration is not valid TOML (line " +
                 std::to_string(e.source().begin.line) + ": " + std::string(e.description()) +
                 "): mend it first";
        return false;
    }
    std::vector<std::string> lines = SplitLines(text);
    // verifierText is put between the quotes unescaped. A quote or backslash in it would make the
    // parsed value differ from it or break the syntax, and the check at the end refuses both.
    const std::string entry = BareOrQuotedKey(user) + " = \"" + verifierText + "\"";

    const toml::node* usersNode = root.get("users");
    if (usersNode == nullptr) {
        // Sets the new table apart by one blank line, but adds none to an empty text or after a
        // line that is already blank.
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back("[users]");
        lines.push_back(entry);
    } else {
        const toml::table* users = usersNode->as_table();
        const size_t header = usersNode->source().begin.line;
        // Other TOML forms, such as users = { ... } or dotted keys, have no header line below
        // which an entry could go. The tests run from left to right, so header is known to lie
        // within the lines before it is used as an index.
        if (users == nullptr || users->is_inline() || header == 0 || header > lines.size() ||
            lines[header - 1].find("[users]") == std::string::npos) {
            *error =
                "The users of this configuration are not written as a [users] table: "
                "write them so (one 'name = \"verifier\"' line each) and run adduser again";
            return false;
        }
        if (const toml::node* old = users->get(user)) {
            // In place, so that comments around it keep their meaning.
            const size_t line = old->source().begin.line;
            // The replacement covers one whole line, so the old value has to begin and end on the
            // same line, and that line has to be below the header.
            if (line == 0 || line != old->source().end.line || line <= header ||
                line > lines.size()) {
                *error = "The entry of user '" + user +
                         "' spans several lines: put it on one "
                         "line and run adduser again";
                return false;
            }
            lines[line - 1] = entry;
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header), entry);
        }
    }

    std::string result;
    for (const auto& l : lines) result += l + "\n";
    // The edit must give exactly the wanted entry in an otherwise valid file.
    try {
        // Catches what the line edit cannot see by itself, such as a header text found inside
        // something else. A syntax error throws and ends in the same handler as a wrong value. The
        // name is looked up as one key, so j.doe is not split at its dot.
        const toml::table check = toml::parse(result);
        const auto stored = check["users"][user].value_exact<std::string>();
        if (!stored || *stored != verifierText) throw std::runtime_error("entry not found");
    } catch (const std::exception&) {
        *error =
            "Cannot add the user to this configuration without breaking it: add the line "
            "by hand under [users]";
        return false;
    }
    // The text was rebuilt from lines, so it ends with a newline even if the old one did not.
    text = std::move(result);
    return true;
}

}  // namespace kes::dvrd
