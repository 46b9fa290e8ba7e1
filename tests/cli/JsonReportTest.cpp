// The --json document's texts: a version text as the reply parser made it keeps each byte (one
// character per byte above 0x7F), and other text that is not UTF-8 still gives a document that
// parses, with U+FFFD in place of the bad bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/JsonReport.h"

namespace kes::cli {
namespace {

TEST(JsonReport, TextsThatAreNotAsciiComeOutAsTheDocumentsSay) {
    LinkReport link;
    link.name = "/dev/ttyUSB0";
    link.port = "/dev/ttyUSB0";
    link.exitCode = kExitPortLost;
    link.error = "/dev/ttyUSB\xFF hung up";  // a device name's bytes that are not UTF-8
    CameraOutcome camera;
    camera.id = 1;
    // Byte E9 after "1.0.4", as the reply parser hands it on: U+00E9 in UTF-8.
    camera.versionBefore = "Main - v1.2.3 ,   Loader - v1.0.4\xC3\xA9";
    camera.result = "answered";
    camera.exitCode = kExitPortLost;
    camera.message = link.error;
    link.cameras.push_back(camera);

    const std::string text = JsonText(JsonReport(Operation::kVersion, {link}, kExitPortLost));
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    EXPECT_EQ(doc["cameras"][0]["version_before"], "Main - v1.2.3 ,   Loader - v1.0.4\u00E9");
    EXPECT_EQ(doc["cameras"][0]["loader_version"], "1.0.4\u00E9");
    EXPECT_EQ(doc["links"][0]["error"], "/dev/ttyUSB\uFFFD hung up");
    EXPECT_EQ(doc["cameras"][0]["message"], "/dev/ttyUSB\uFFFD hung up");
}

}  // namespace
}  // namespace kes::cli
