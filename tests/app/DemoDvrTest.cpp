// The demo's in-process DVR as the window meets it: the real control logs in with the demo's
// password, trusts its key as the window does (a pin for this run only), and reads a simulated
// camera's version; the sample images are where Describe() says, and go with the DVR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "EventLog.h"
#include "app/DemoDvr.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/KnownDvrs.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::EventLog;

// Read Version to camera 1: FF 01 90 20 00 00 B1.
const Bytes kReadVersion1 = {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1};

constexpr uint32_t kSlowLoginMs = 30000;

// The demo's paths are UTF-8, as everywhere in the program.
fs::path FromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

TEST(DemoDvr, ServesItsCamerasToTheRealControlAndLeavesNothingBehind) {
    std::string error;
    // The demo's verifier has the full iteration count, which the client works through at
    // login: under Wine on a busy machine that takes longer than the window's and the DVR's
    // login time limit, so both are longer here, and so is the wait for the port.
    const link::Timings slowLogin{kSlowLoginMs};
    auto demo = DemoDvr::Start("", &error, slowLogin);
    ASSERT_TRUE(demo) << error;
    ASSERT_NE(demo->Port(), 0);
    EXPECT_EQ(demo->Password().size(), 5u);

    // The images and their sums, in a folder that Describe() names with this system's
    // separators.
    const fs::path image = FromUtf8(demo->ImagePath());
    const fs::path folder = image.parent_path();
    EXPECT_EQ(image.filename(), "R2460B_V02.bin");
    EXPECT_EQ(fs::file_size(image), 12u * 1024);
    std::string sumsText;
    {  // closed before the end: Windows deletes no open file
        std::ifstream sums(folder / "SHA256SUMS", std::ios::binary);
        sumsText.assign(std::istreambuf_iterator<char>(sums), {});
    }
    EXPECT_THAT(sumsText, ::testing::HasSubstr("  R2460B_V02.bin\n"));
    EXPECT_EQ(sumsText.find('\r'), std::string::npos);
    const std::string folderText = (folder / "").string();
    const char otherSeparator = fs::path::preferred_separator == '\\' ? '/' : '\\';
    EXPECT_EQ(folderText.find(otherSeparator), std::string::npos) << folderText;
    EXPECT_THAT(demo->Describe(), ::testing::HasSubstr(": " + folderText + "\n"));

    {
        EventLog events;
        CTarnSerialPortCtrl ctrl(nullptr, slowLogin);
        ctrl.SetEventSink(&events);
        DvrKeyTrust trust;
        trust.sessionPins[DvrEndpoint("127.0.0.1", demo->Port())] = demo->Fingerprint();
        ctrl.SetKeyTrust(std::move(trust));
        ctrl.Login("127.0.0.1", demo->Port(), "admin", demo->Password());
        ctrl.OpenSerialPort({2, 6, 3, 0, 0});  // COM2 at 19200 baud, 8N1
        bool opened = false;
        for (int wait = 0; wait < 6 && !opened; ++wait) opened = events.WaitCode("S4");
        ASSERT_TRUE(opened) << ::testing::PrintToString(events.Snapshot());
        ASSERT_EQ(ctrl.SendData(kReadVersion1.data(), 7), 0);
        const std::string version = "1.2.31.0.4B";  // main 1.2.3, loader 1.0.4, type B
        const Bytes answer = events.WaitData(version.size());
        EXPECT_EQ(std::string(answer.begin(), answer.end()), version);
        ctrl.CloseSerialPort();
        ctrl.Logout();
    }

    demo.reset();
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kes
