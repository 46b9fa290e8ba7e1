// kestrune.exe driven from outside, by window messages only, against the Linux build's daemon
// and simulated cameras that scripts/windows-check.sh starts:
//   KES_GUI_PROGRAM          kestrune.exe (a Unix path is taken on Wine's Z: drive)
//   KES_GUI_DVR              the daemon, 127.0.0.1:PORT; KES_GUI_DVR_PASSWORD admin's password
//   KES_GUI_DVR_PORT         the DVR serial port with a strict type-M camera (id 1) on it
//   KES_GUI_DVR_IMAGES       the folder where that camera keeps the images it receives
//   KES_GUI_DVR_FINGERPRINT  the daemon's key fingerprint (optional: checked in the question)
//   KES_GUI_COM_PORT         a COM port with a type-M camera (id 1, hw=1, lens=0x10) on it
// A case whose variables are not set is skipped. Each case runs a copy of the program in a
// folder of its own, which is also its APPDATA: no settings file or trusted key is left over
// from another run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "WindowDriver.h"
#include "core/ControlIds.h"
#include "dialog/DialogTemplates.h"
#include "dialog/KestruneDlg.h"

namespace kes::gui {
namespace {

namespace fs = std::filesystem;

// A whole upgrade: handshake, two blocks a second apart, trailer; well above its 8 s.
constexpr int kUpgradeMs = 120000;
// A service panel press: the port opens, the command goes out, the answer comes within the
// pause; an answer later than that is dropped, as with a real camera, and pressed again.
constexpr int kPressMs = 5000;
constexpr int kPresses = 3;

constexpr char kWrongModelText[] =
    "Camera model is R2460AF.\nPlease select correct FW file for your camera model.";
// Message boxes of the dialog's own carry the program's name as their caption.
constexpr wchar_t kProgramCaption[] = L"kestrune";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<char> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<fs::path> FilesIn(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.insert(entry.path());
    return files;
}

class KestruneWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string program = Env("KES_GUI_PROGRAM");
        if (program.empty()) GTEST_SKIP() << "no kestrune.exe to drive (KES_GUI_PROGRAM)";
        const fs::path source = WindowsPath(program);
        ASSERT_TRUE(fs::exists(source)) << source.string();
        static int run = 0;
        folder_ =
            fs::temp_directory_path() /
            ("kestrune-gui-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++run));
        fs::create_directories(folder_);
        // The program and what it brings beside it (none when linked statically).
        for (const auto& entry : fs::directory_iterator(source.parent_path())) {
            const auto ext = entry.path().extension();
            if (entry.path() == source || ext == ".dll" || ext == ".DLL") {
                fs::copy_file(entry.path(), folder_ / entry.path().filename());
            }
        }
        exe_ = folder_ / source.filename();
        SetEnvironmentVariableW(L"APPDATA", folder_.wstring().c_str());
    }

    void TearDown() override {
        program_.reset();
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
    }

    ::testing::AssertionResult Open(const std::wstring& arguments) {
        program_ = std::make_unique<Program>();
        auto started = program_->Start(exe_.wstring(), arguments, folder_.wstring());
        if (!started) return started;
        const std::wstring caption = Widen(ui::MainDialogTemplate().caption);
        dlg_ = Dialog(program_->WaitForWindow(caption, kWindowMs));
        if (dlg_.Handle()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "no window \"" << Narrow(caption) << "\" within " << kWindowMs
               << " ms; the program " << (program_->Running() ? "runs" : "has ended")
               << ", its windows:\n"
               << program_->DescribeWindows();
    }

    fs::path WriteFile(const char* name, const std::vector<char>& bytes) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
        return path;
    }

    // Waits for a control's text to satisfy a test; the failure names what was there.
    ::testing::AssertionResult TextBecomes(int id,
                                           const std::function<bool(const std::string&)>& ok,
                                           int limitMs, const char* what) {
        std::string seen;
        if (WaitUntil(
                [&] {
                    seen = Narrow(dlg_.Text(id));
                    return ok(seen);
                },
                limitMs)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "control " << id << " shows \"" << seen << "\", not " << what << " after "
               << limitMs << " ms; status line \"" << Narrow(dlg_.Text(ctl::kStatusLine))
               << "\", connection \"" << Narrow(dlg_.Text(ctl::kConnectionStatus))
               << "\"; open over the dialog:\n"
               << dlg_.DescribeOwned();
    }
    ::testing::AssertionResult TextBecomes(int id, const std::string& expected, int limitMs) {
        return TextBecomes(
            id, [&](const std::string& s) { return s == expected; }, limitMs,
            ("\"" + expected + "\"").c_str());
    }

    ::testing::AssertionResult Enabled(int id, bool enabled) {
        if (WaitUntil([&] { return dlg_.Enabled(id) == enabled; }, kStepMs)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "control " << id << " stayed " << (enabled ? "disabled" : "enabled")
               << "; open over the dialog:\n"
               << dlg_.DescribeOwned();
    }

    // Waits for a message box and checks its caption and text.
    ::testing::AssertionResult MessageBoxShows(HWND* box, const std::wstring& caption,
                                               const std::function<bool(const std::string&)>& ok,
                                               int limitMs) {
        *box = dlg_.WaitForMessageBox(limitMs);
        if (!*box) {
            return ::testing::AssertionFailure()
                   << "no message box within " << limitMs << " ms; status line \""
                   << Narrow(dlg_.Text(ctl::kStatusLine)) << "\"; the program's windows:\n"
                   << program_->DescribeWindows();
        }
        const std::string text = Narrow(MessageBoxText(*box));
        if (TextOf(*box) != caption || !ok(text)) {
            return ::testing::AssertionFailure()
                   << "the message box \"" << Narrow(TextOf(*box)) << "\" says \"" << text << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Ends() {
        if (WaitUntil([&] { return !program_->Running(); }, kStepMs)) {
            if (program_->ExitCode() == 0) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "exit code " << program_->ExitCode();
        }
        return ::testing::AssertionFailure() << "the program still runs; open over the dialog:\n"
                                             << dlg_.DescribeOwned();
    }

    fs::path folder_;
    fs::path exe_;
    std::unique_ptr<Program> program_;
    Dialog dlg_;
};

// Connect through the daemon (its new key trusted in the question), a file the camera refuses,
// then the upgrade; a close request while it runs asks, and No lets it finish: the camera has
// the file byte for byte, and the window then closes without a question.
TEST_F(KestruneWindow, UpgradesACameraThroughTheDvr) {
    const std::string dvr = Env("KES_GUI_DVR");
    const std::string images = Env("KES_GUI_DVR_IMAGES");
    if (dvr.empty() || images.empty()) {
        GTEST_SKIP() << "no daemon with a camera (KES_GUI_DVR, KES_GUI_DVR_IMAGES)";
    }
    unsigned a = 0, b = 0, c = 0, d = 0, netPort = 0;
    ASSERT_EQ(std::sscanf(dvr.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &netPort), 5) << dvr;
    const fs::path imageFolder = WindowsPath(images);

    ASSERT_TRUE(Open(L""));
    ASSERT_TRUE(dlg_.SetAddress(ctl::kDvrAddress, static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                static_cast<uint8_t>(c), static_cast<uint8_t>(d)));
    ASSERT_TRUE(dlg_.Type(ctl::kNetPort, std::to_wstring(netPort)));
    ASSERT_TRUE(dlg_.Type(ctl::kUserId, L"admin"));
    ASSERT_TRUE(dlg_.Type(ctl::kPassword, Widen(Env("KES_GUI_DVR_PASSWORD"))));
    ASSERT_TRUE(dlg_.Choose(ctl::kDvrPortList, Widen(Env("KES_GUI_DVR_PORT"))));
    ASSERT_TRUE(dlg_.Click(ctl::kConnect));

    HWND question = nullptr;
    const std::string fingerprint = Env("KES_GUI_DVR_FINGERPRINT");
    ASSERT_TRUE(MessageBoxShows(
        &question, L"New DVR",
        [&](const std::string& text) {
            return text.find("The DVR at " + dvr + " is not known yet.") == 0 &&
                   text.find(fingerprint) != std::string::npos;
        },
        kConnectMs));
    ASSERT_TRUE(Answer(question, IDYES));
    ASSERT_TRUE(TextBecomes(ctl::kConnectionStatus, "Serial port opened", kConnectMs));
    // The version read after the connection tells the camera type.
    ASSERT_TRUE(TextBecomes(
        ctl::kStatusLine,
        [](const std::string& s) {
            return s.rfind("Main - v", 0) == 0 && s.find("Loader - v") != std::string::npos &&
                   s.back() == 'M';
        },
        kStepMs, "a type-M camera's version"));

    // Not a firmware image of this camera: refused with the camera's model.
    const fs::path notes = WriteFile("notes.txt", {'n', 'o', 't', 'e', 's'});
    ASSERT_TRUE(dlg_.ChooseFile(ctl::kBrowseFirmware, notes.wstring()));
    ASSERT_TRUE(TextBecomes(ctl::kFirmwarePath, Narrow(notes.wstring()), kStepMs));
    ASSERT_TRUE(Enabled(ctl::kUseFirmware, true));
    ASSERT_TRUE(dlg_.Click(ctl::kUseFirmware));
    ASSERT_TRUE(Enabled(ctl::kDownload, true));
    ASSERT_TRUE(dlg_.Click(ctl::kDownload));
    HWND refusal = nullptr;
    ASSERT_TRUE(MessageBoxShows(
        &refusal, kProgramCaption, [](const std::string& t) { return t == kWrongModelText; },
        kStepMs));
    ASSERT_TRUE(Answer(refusal, IDOK));
    EXPECT_TRUE(dlg_.Enabled(ctl::kDownload));
    EXPECT_EQ(dlg_.ProgressPos(ctl::kProgress), 0);

    // Two blocks of 1024 bytes and one short one.
    std::vector<char> image(2500);
    std::mt19937 random(7);
    std::generate(image.begin(), image.end(), [&] { return static_cast<char>(random()); });
    const fs::path firmware = WriteFile("R2460AF_V2.bin", image);
    ASSERT_TRUE(dlg_.ChooseFile(ctl::kBrowseFirmware, firmware.wstring()));
    ASSERT_TRUE(TextBecomes(ctl::kFirmwarePath, Narrow(firmware.wstring()), kStepMs));
    ASSERT_TRUE(dlg_.Checked(ctl::kUseFirmware));
    const std::set<fs::path> imagesBefore = FilesIn(imageFolder);
    ASSERT_TRUE(dlg_.Click(ctl::kDownload));
    ASSERT_TRUE(Enabled(ctl::kDownload, false));

    // The close box during the upgrade: the question, and No keeps it running.
    dlg_.RequestClose();
    HWND closeQuestion = nullptr;
    ASSERT_TRUE(MessageBoxShows(
        &closeQuestion, kProgramCaption,
        [](const std::string& t) { return t == kCloseDuringUpgradeText; }, kStepMs));
    ASSERT_TRUE(Answer(closeQuestion, IDNO));
    EXPECT_TRUE(IsWindowVisible(dlg_.Handle()));

    ASSERT_TRUE(TextBecomes(ctl::kStatusLine, "Firmware upgrade is complete!", kUpgradeMs));
    EXPECT_EQ(dlg_.ProgressPos(ctl::kProgress), 100);
    EXPECT_TRUE(Enabled(ctl::kDownload, true));
    EXPECT_TRUE(dlg_.OwnedDialogs().empty()) << dlg_.DescribeOwned();

    // The camera kept a new image, and it is the file.
    fs::path received;
    std::vector<char> bytes;
    const bool kept = WaitUntil(
        [&] {
            for (const auto& f : FilesIn(imageFolder)) {
                if (imagesBefore.count(f) || f.extension() != ".bin") continue;
                received = f;
                bytes = ReadAll(f);
                return bytes.size() == image.size();
            }
            return false;
        },
        kStepMs);
    ASSERT_TRUE(kept) << "no new image of " << image.size() << " bytes in " << images << " ("
                      << received.string() << ": " << bytes.size() << " bytes)";
    EXPECT_TRUE(bytes == image) << received.string() << " differs from the file sent";

    // Nothing runs any more: the close box closes the window and the program ends.
    dlg_.RequestClose();
    EXPECT_TRUE(Ends());
}

// The service panel on a local COM port: the version tells the camera type, Read Info shows
// the hardware and lens versions the camera answers.
TEST_F(KestruneWindow, ServicePanelReadsACameraOnAComPort) {
    const std::string port = Env("KES_GUI_COM_PORT");
    if (port.empty()) GTEST_SKIP() << "no COM port with a camera (KES_GUI_COM_PORT)";
    ASSERT_TRUE(Open(L"--service --serial-port " + Widen(port)));
    ASSERT_TRUE(dlg_.Choose(ctl::kComPortList, Widen(port)));

    constexpr int kReadLocalVersion = 1044;
    constexpr int kReadInfo = 1051;
    struct Press {
        int button;
        int shows;
        const char* what;
        std::function<bool(const std::string&)> ok;
    };
    const Press presses[] = {
        {kReadLocalVersion, ctl::kStatusLine, "a type-M camera's version",
         [](const std::string& s) {
             return s.rfind("Main - v", 0) == 0 && !s.empty() && s.back() == 'M';
         }},
        {kReadInfo, ctl::kInfoText, "\"1.1.0\"", [](const std::string& s) { return s == "1.1.0"; }},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(p.what);
        ::testing::AssertionResult answered = ::testing::AssertionFailure();
        for (int press = 0; press < kPresses && !answered; ++press) {
            ASSERT_TRUE(Enabled(p.button, true));
            ASSERT_TRUE(dlg_.Click(p.button));
            answered = TextBecomes(p.shows, p.ok, kPressMs, p.what);
        }
        EXPECT_TRUE(answered);
    }
    EXPECT_TRUE(dlg_.OwnedDialogs().empty()) << dlg_.DescribeOwned();
    dlg_.RequestClose();
    EXPECT_TRUE(Ends());
}

}  // namespace
}  // namespace kes::gui
