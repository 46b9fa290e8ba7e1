// The --json document of a run: one object on standard output that a script reads instead of
// the text. Its layout is versioned (kJsonSchemaVersion) and described in
// docs/cli-json.md and docs/cli-json-schema-v1.json; a change that could break a reader raises
// the version.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CameraSession.h"
#include "cli/RunReport.h"

namespace kes::cli {

constexpr int kJsonSchemaVersion = 1;

// What an upgrade's report says beyond the links: whether it was a dry run, and the images
// as they were read and checked (nullptr: none, as for version and scan).
struct UpgradeFacts {
    bool dryRun = false;
    const UpgradeOptions* upgrade = nullptr;
};

// error: why the run ended before any link ran (a refused file, no password); empty else.
nlohmann::ordered_json JsonReport(Operation operation, const std::vector<LinkReport>& links,
                                  int exitCode, const std::string& error = "",
                                  const UpgradeFacts& facts = {});

// The document as printed: indented, UTF-8. A version text reaches it as the reply parser
// made it (each byte above 0x7F as the character of the same code); any other text that is
// not UTF-8 (a file name's bytes) has U+FFFD for each bad byte, so that the document always
// parses.
std::string JsonText(const nlohmann::ordered_json& document);

}  // namespace kes::cli
