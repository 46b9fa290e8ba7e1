#include "cli/JsonReport.h"

namespace kes::cli {
namespace {

// Members in the order the documentation lists them, for a person reading the report.
using json = nlohmann::ordered_json;

json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

const char* CommandName(Operation operation) {
    switch (operation) {
        case Operation::kVersion:
            return "version";
        case Operation::kUpgrade:
            return "upgrade";
        case Operation::kScan:
            return "scan";
    }
    return "";
}

}  // namespace

json JsonReport(Operation operation, const std::vector<LinkReport>& links, int exitCode,
                const std::string& error) {
    json doc;
    doc["schema_version"] = kJsonSchemaVersion;
    doc["command"] = CommandName(operation);
    doc["exit_code"] = exitCode;
    doc["exit_meaning"] = ExitMeaning(exitCode);
    doc["error"] = TextOrNull(error);
    doc["links"] = json::array();
    doc["cameras"] = json::array();
    for (const auto& link : links) {
        doc["links"].push_back({
            {"dvr", TextOrNull(link.dvr)},
            {"name", link.name},
            {"port", link.port},
            {"channel", link.channel != 0 ? json(link.channel) : json(nullptr)},
            {"exit_code", link.exitCode},
            {"exit_meaning", ExitMeaning(link.exitCode)},
            {"error", TextOrNull(link.error)},
            {"cameras", link.cameras.size()},
        });
        for (const auto& o : link.cameras) {
            const VersionParts parts = SplitVersionText(o.versionBefore);
            const int channel = o.channel != 0 ? o.channel : link.channel;
            doc["cameras"].push_back({
                {"dvr", TextOrNull(link.dvr)},
                {"name", link.name},
                {"port", link.port},
                {"channel", channel != 0 ? json(channel) : json(nullptr)},
                {"id", o.id},
                {"camera_type", TextOrNull(o.cameraType)},
                {"version_before", TextOrNull(o.versionBefore)},
                {"main_version", TextOrNull(parts.main)},
                {"loader_version", TextOrNull(parts.loader)},
                {"result", o.result},
                {"version_after", TextOrNull(o.versionAfter)},
                {"seconds", o.seconds},
                {"exit_code", o.exitCode},
                {"exit_meaning", ExitMeaning(o.exitCode)},
                {"message", TextOrNull(o.message)},
            });
        }
    }
    return doc;
}

std::string JsonText(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kes::cli
