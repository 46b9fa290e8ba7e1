/*
 * Builds the JSON document of a run from the link reports and serialises it. JsonReport writes the
 * run's own members first, then walks the links once, adding an entry to "links" and one to the
 * flat "cameras" list for each camera, which repeats its link's name and port so it can be read
 * alone. Values that are not known become null instead of being left out, so every entry has the
 * same members. JsonText turns the result into text.
 */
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

// A negative number marks a time that is not known; 0 is a real value and stays 0.
json SecondsOrNull(double seconds) { return seconds < 0 ? json(nullptr) : json(seconds); }

// The images as read, once for the whole run: what every camera was (or would be) sent.
json Images(const UpgradeOptions* upgrade) {
    json images = json::array();
    if (!upgrade) return images;
    const struct {
        const char* role;
        const FirmwareImage* image;
    } chosen[] = {{"firmware", upgrade->firmwareImage.get()},
                  {"loader", upgrade->loaderImage.get()}};
    for (const auto& [role, image] : chosen) {
        // A role without an image gets no entry, so an upgrade with firmware alone lists one
        // image. Without any upgrade options the result is an empty array, not null.
        if (!image || image->bytes.empty()) continue;
        const ImageChecksum& c = image->checksum;
        images.push_back({
            {"role", role},
            {"file", image->path},
            {"bytes", image->bytes.size()},
            {"sha256", c.sha256},
            {"expected_sha256", TextOrNull(c.expected)},
            {"verified", c.Verified()},
            {"checked_against", TextOrNull(c.source)},
        });
    }
    return images;
}

}  // namespace

json JsonReport(Operation operation, const std::vector<LinkReport>& links, int exitCode,
                const std::string& error, const UpgradeFacts& facts) {
    json doc;
    // Members appear in the text in the order they are first assigned, so moving a line here
    // changes the report's layout.
    doc["schema_version"] = kJsonSchemaVersion;
    doc["command"] = CommandName(operation);
    doc["dry_run"] = facts.dryRun;
    doc["exit_code"] = exitCode;
    doc["exit_meaning"] = ExitMeaning(exitCode);
    doc["error"] = TextOrNull(error);
    doc["images"] = Images(facts.upgrade);
    // Created up front, so that both appear as empty lists when there are no links.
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
            // Split from the text read before the run, so main_version and loader_version never
            // describe version_after.
            const VersionParts parts = SplitVersionText(o.versionBefore);
            // The camera's own channel comes first, then the link's: 5 over a link with 0 gives 5,
            // 0 over a link with 3 gives 3, and 0 over 0 gives null.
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
                {"expected_seconds", SecondsOrNull(o.expectedSeconds)},
                {"actual_seconds", SecondsOrNull(o.actualSeconds)},
                {"exit_code", o.exitCode},
                {"exit_meaning", ExitMeaning(o.exitCode)},
                {"message", TextOrNull(o.message)},
            });
        }
    }
    return doc;
}

std::string JsonText(const json& document) {
    // Indents by two and keeps non-ASCII text as UTF-8. Bytes that are not valid UTF-8 are
    // replaced, where the default handler would throw and lose the whole report.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kes::cli
