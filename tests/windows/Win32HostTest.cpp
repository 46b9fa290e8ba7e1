// The Win32 window of the dialog, built from the real template under Wine (or Windows): every
// control where the template puts it, every control named for screen readers by the rules the
// Qt window uses, the keyboard filter ahead of the dialog manager, and calls from other threads
// by the window's own messages.
// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/platform/Win32Text.h"
#include "dialog/ControlNames.h"
#include "dialog/KestruneDlg.h"
#include "ui/win32/ControlWindows.h"
#include "ui/win32/Win32DialogHost.h"

namespace kes::test {
namespace {

using ui::CtlKind;
using ui::win32::Win32DialogHost;

// COM for the accessible objects, and the common control classes, once for the whole run.
class Win32Environment final : public ::testing::Environment {
  public:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        INITCOMMONCONTROLSEX controls{
            sizeof controls, ICC_PROGRESS_CLASS | ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
    }
    void TearDown() override { CoUninitialize(); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Win32Environment);

// A DVR link that goes nowhere and counts the frames it is handed.
class CountingCtrl final : public SerialPortCtrl {
  public:
    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override { ++logouts; }
    void OpenSerialPort(const SerialSettings&) override {}
    void CloseSerialPort() override {}
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(mutex);
        frames.emplace_back(data, data + length);
        return 0;
    }
    void SetEventSink(DvrEvents*) override {}

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
    std::atomic<int> logouts{0};
};

// The dialog with its message boxes recorded instead of shown.
class TestDlg final : public CKestruneDlg {
  public:
    using CKestruneDlg::CKestruneDlg;
    std::vector<std::string> boxes;

  protected:
    void ShowMessageBox(const std::string& text, MessageStyle) override { boxes.push_back(text); }
    std::optional<std::string> ChooseOpenFile(const std::string&) override { return {}; }
};

std::string IniPath() {
    return (std::filesystem::temp_directory_path() / "kes_win32_host_test.ini").string();
}

class Win32HostTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        DirectLinkOptions direct;
        direct.servicePanel = GetParam();
        dlg_ = std::make_unique<TestDlg>(ctrl_, clock_, AppSettings{"13579", {}}, IniPath(),
                                         std::move(direct));
        host_ = std::make_unique<Win32DialogHost>(*dlg_);
        ASSERT_TRUE(host_->Create());
        ShowWindow(host_->Hwnd(), SW_SHOWNA);
    }
    void TearDown() override {
        host_.reset();
        dlg_.reset();
    }
    const ui::DialogTemplate& Template() const { return dlg_->Template(); }
    // Runs the window's messages that are waiting.
    void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) host_->Dispatch(msg);
    }
    void PressKey(int id, WPARAM key) {
        MSG msg{host_->Control(id), WM_KEYDOWN, key, 1, 0, {}};
        host_->Dispatch(msg);
    }

    CountingCtrl ctrl_;
    RealClock clock_;
    std::unique_ptr<TestDlg> dlg_;
    std::unique_ptr<Win32DialogHost> host_;
};

INSTANTIATE_TEST_SUITE_P(Templates, Win32HostTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "service" : "main"; });

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

RECT ClientRectOf(HWND control, HWND dialog) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

TEST_P(Win32HostTest, EveryControlIsWhereTheTemplatePutsIt) {
    HWND dialog = host_->Hwnd();
    const auto controls = ui::win32::PairWithTemplate(dialog, Template());
    size_t withWindow = 0;
    for (const auto& c : Template().controls) withWindow += c.kind != CtlKind::DvrControl;
    ASSERT_EQ(controls.size(), withWindow);
    for (const auto& [c, window] : controls) {
        SCOPED_TRACE(::testing::Message() << "control " << c->id << " \"" << c->caption << "\"");
        if (c->id != ui::kNoId) {
            EXPECT_EQ(window, host_->Control(c->id));
        }
        RECT want{c->place.x, c->place.y, c->place.x + c->place.width,
                  c->place.y + c->place.height};
        MapDialogRect(dialog, &want);
        const RECT got = ClientRectOf(window, dialog);
        EXPECT_NEAR(got.left, want.left, 1);
        EXPECT_NEAR(got.top, want.top, 1);
        EXPECT_NEAR(got.right, want.right, 1);
        if (c->kind == CtlKind::DropDownList) {
            // Closed, the box has Windows' own height; the template's is the dropped control's
            // (box and list). A list parked lower than its closed box drops nothing to compare.
            // Wine 8 keeps a dropped size of its own (the template's less its closed box and a
            // frame that grows with the DPI), so the dropped height is Windows' check alone.
            const int templateHeight = want.bottom - want.top;
            if (templateHeight > got.bottom - got.top && !UnderWine()) {
                RECT dropped{};
                SendMessageW(window, CB_GETDROPPEDCONTROLRECT, 0,
                             reinterpret_cast<LPARAM>(&dropped));
                EXPECT_NEAR(dropped.bottom - dropped.top, templateHeight, 1);
            }
        } else {
            EXPECT_NEAR(got.bottom, want.bottom, 1);
        }
    }
}

// A control's name and description as a screen reader asks for them.
struct HeardText {
    std::string name;
    std::string description;
};

HeardText Heard(HWND control) {
    HeardText heard;
    IAccessible* access = nullptr;
    const HRESULT found =
        AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                   reinterpret_cast<void**>(&access));
    if (FAILED(found)) {
        return heard;
    }
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR text = nullptr;
    if (access->get_accName(self, &text) == S_OK && text) heard.name = win32::Narrow(text);
    SysFreeString(text);
    text = nullptr;
    if (access->get_accDescription(self, &text) == S_OK && text)
        heard.description = win32::Narrow(text);
    SysFreeString(text);
    access->Release();
    return heard;
}

std::string WindowTextOf(HWND hwnd) {
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 512);
    return win32::Narrow(text);
}

TEST_P(Win32HostTest, EveryControlIsNamedByTheSharedRules) {
    HWND dialog = host_->Hwnd();
    for (const auto& [c, window] : ui::win32::PairWithTemplate(dialog, Template())) {
        SCOPED_TRACE(::testing::Message() << "control " << c->id << " \"" << c->caption << "\"");
        const HeardText heard = Heard(window);
        EXPECT_EQ(heard.name, ui::SpokenName(*c, Template(), WindowTextOf(window)));
        const std::string description = ui::AccessibleDescriptionFor(*c, Template());
        if (!description.empty()) {
            EXPECT_EQ(heard.description, description);
        }
    }
    // What the Qt window's tests hear too, where the label before a control in z-order is not
    // its name, or a caption repeats.
    struct Row {
        int id;
        const char* name;
        const char* description;
    };
    const std::vector<Row> rows =
        GetParam() ? std::vector<Row>{{1035, "Set model variant", "Model Variant"},
                                      {1048, "Set BOX variant", "BOX"},
                                      {1043, "Set hardware version", "Hardware Version"},
                                      {1044, "Read Version over the serial port", "Model Variant"},
                                      {1017, "Read Version over the DVR", "Upgrade Status"},
                                      {1049, "H/W", "Hardware Version"}}
                   : std::vector<Row>{{1027, "RS485 ID list", "DVR Configuration"},
                                      {1070, "User ID", "DVR Configuration"},
                                      {1066, "IP", "DVR Configuration"},
                                      {1015, "Progress", "Upgrade Status"},
                                      {1018, "Status: empty", "Status"},
                                      {1017, "Read Version", "Read Version over the DVR"}};
    for (const Row& r : rows) {
        const HeardText heard = Heard(host_->Control(r.id));
        EXPECT_EQ(heard.name, r.name) << r.id;
        EXPECT_EQ(heard.description, r.description) << r.id;
    }
    // An output line is read as it now reads.
    dlg_->State().m_StatusText = "Firmware upgrade is complete!";
    dlg_->UpdateData(false);
    EXPECT_EQ(Heard(host_->Control(1018)).name, "Firmware upgrade is complete!");
}

TEST_P(Win32HostTest, ANewDpiBringsItsFontAndTheSuggestedPlace) {
    // A move to a monitor at 200 %: Windows suggests the place, the host sets the controls'
    // font for the new DPI and lays them out again, each at least as large as before.
    HWND dialog = host_->Hwnd();
    const auto controls = ui::win32::PairWithTemplate(dialog, Template());
    std::vector<RECT> before;
    for (const auto& [c, window] : controls) before.push_back(ClientRectOf(window, dialog));
    RECT suggested;
    GetWindowRect(dialog, &suggested);
    suggested.right = suggested.left + 2 * (suggested.right - suggested.left);
    suggested.bottom = suggested.top + 2 * (suggested.bottom - suggested.top);
    SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));

    RECT now;
    GetWindowRect(dialog, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
    const int fontHeight = -MulDiv(Template().pointSize, 192, 72);
    for (size_t i = 0; i < controls.size(); ++i) {
        const auto& [c, window] = controls[i];
        SCOPED_TRACE(::testing::Message() << "control " << c->id << " \"" << c->caption << "\"");
        // The address control keeps no font of its own: its fields show the one it was given.
        HWND shows = c->kind == CtlKind::IpAddress ? GetWindow(window, GW_CHILD) : window;
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(shows, WM_GETFONT, 0, 0)), sizeof font,
                   &font);
        EXPECT_EQ(font.lfHeight, fontHeight);
        const RECT after = ClientRectOf(window, dialog);
        EXPECT_GE(after.left, before[i].left);
        EXPECT_GE(after.right - after.left, before[i].right - before[i].left);
        if (c->place.x > 0) {
            EXPECT_GT(after.left, before[i].left);
        }
    }
}

TEST_P(Win32HostTest, EnterAndEscapeNeverEndTheDialog) {
    for (int id : {1070, 1027, 1017}) {
        SCOPED_TRACE(id);
        {
            std::lock_guard lock(ctrl_.mutex);
            ctrl_.frames.clear();
        }
        // Enter in any control is the OSD's enter key: one frame to camera 1.
        PressKey(id, VK_RETURN);
        PressKey(id, VK_ESCAPE);
        Pump();
        EXPECT_FALSE(host_->Ended());
        EXPECT_TRUE(IsWindowVisible(host_->Hwnd()));
        std::lock_guard lock(ctrl_.mutex);
        ASSERT_EQ(ctrl_.frames.size(), 1u);
        EXPECT_EQ(ctrl_.frames[0][1], 1);  // the camera's address
    }
}

TEST_P(Win32HostTest, TheCloseRequestLogsOutAndEndsTheDialog) {
    SendMessageW(host_->Hwnd(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(host_->Ended());
    EXPECT_EQ(ctrl_.logouts.load(), 1);
    EXPECT_FALSE(IsWindowVisible(host_->Hwnd()));
}

TEST_P(Win32HostTest, OtherThreadsReachTheWindowByItsMessages) {
    const DWORD uiThread = GetCurrentThreadId();
    std::vector<int> order;
    std::atomic<DWORD> sentOn{0};
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        host_->PostToWindow([&] { order.push_back(1); });
        host_->SendToWindow([&] { sentOn = GetCurrentThreadId(); });
        host_->PostToWindow([&] { order.push_back(2); });
        workerDone = true;
    });
    // The sent call can only have run on this thread, by this loop.
    while (!workerDone) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        Pump();
    }
    worker.join();
    Pump();
    EXPECT_EQ(sentOn.load(), uiThread);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Closing: a sender waiting for this thread is let go without its call, and later senders
    // return at once.
    std::atomic<bool> ran{false};
    std::atomic<bool> released{false};
    std::thread waiting([&] {
        host_->SendToWindow([&] { ran = true; });
        released = true;
    });
    MSG bell;
    while (!PeekMessageW(&bell, host_->Hwnd(), ui::win32::kWmRunSent, ui::win32::kWmRunSent,
                         PM_NOREMOVE)) {
        Sleep(1);
    }
    host_->BeginClosing();
    waiting.join();
    EXPECT_TRUE(released.load());
    std::thread late([&] { host_->SendToWindow([&] { ran = true; }); });
    late.join();
    Pump();
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace kes::test
