// The dialog's decisions on a scripted window, without a toolkit: which controls a handler
// enables, what a refusal says and how its box looks, what the keyboard filter does with a
// key, when closing asks first, and how a refused DVR key ends a connect attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ScriptedWindow.h"
#include "core/ControlIds.h"
#include "dialog/DataExchange.h"
#include "dialog/KestruneDlg.h"
#include "dvr/DvrSession.h"

namespace kes::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins a real CKestruneDlg to a recording control, a virtual clock and a scripted window. The
// control and the clock are members declared ahead of the dialog, so they outlive it, and they
// stay the same when Open() builds a new dialog: recorded calls pile up over the rows of a test
// unless it calls Clear().
class DecisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kes-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        Open(false);
    }
    // The dialog goes before the window it was opened on, and the folder last.
    void TearDown() override {
        dlg_.reset();
        window_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Gives a test a fresh dialog and window, so that no text, tick or box of an earlier row is
    // left. The old dialog is destroyed first, while its window still exists; the new window needs
    // the new dialog's template, and OnInitDialog then joins the two.
    void Open(bool servicePanel, std::vector<std::string> extraPorts = {}) {
        dlg_.reset();
        DirectLinkOptions direct;
        direct.servicePanel = servicePanel;
        direct.extraPorts = std::move(extraPorts);
        // A path that does not exist, so that what is found on the machine running the test does
        // not change the result.
        direct.systemRoot = "/nonexistent-system-root";
        // The password given here as the default is the one expected in the password box at
        // start-up.
        dlg_ = std::make_unique<CKestruneDlg>(ctrl_, clock_, AppSettings{"13579", {}},
                                              dir_ + "/Fw_Path.ini", direct);
        window_ = std::make_unique<ScriptedWindow>(dlg_->Template());
        ASSERT_TRUE(dlg_->OnInitDialog(*window_));
    }
    CKestruneDlg& Dlg() { return *dlg_; }
    // A firmware image of 2500 bytes, chosen and ticked: Download is enabled.
    void ChooseImage() {
        const std::string image = dir_ + "/R2460AF_V2.bin";
        std::ofstream(image, std::ios::binary) << std::string(2500, '\x01');
        // What the scripted file box will answer when Browse is clicked. Until a file is chosen
        // the tick box is disabled, hence the order of the two clicks.
        Wnd().files = {image};
        Click(ctl::kBrowseFirmware);
        Click(ctl::kUseFirmware);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(Wnd().IsEnabled(ctl::kDownload));
    }
    // Connect, with the link's status events coming on the window's thread as the worker
    // logs in and opens the port; afterOpened runs right after "Serial port opened".
    void ConnectWith(const std::function<void()>& afterOpened) {
        Dlg().FillDvrAddress({192, 168, 0, 7}, 8000);
        // The hook runs where the control is called, on the connect worker, so the event is handed
        // over to the window's thread, where the dialog expects it.
        ctrl_.onLogin = [&] {
            Wnd().SendToWindow([&] { Dlg().StatusChanged(dvrstatus::kLoginCompleted); });
        };
        // afterOpened is copied into the hook because the hook stays set in ctrl_ after this
        // helper has returned.
        ctrl_.onOpen = [&, afterOpened] {
            Wnd().SendToWindow([&, afterOpened] {
                Dlg().StatusChanged(dvrstatus::kSerialPortOpened);
                if (afterOpened) afterOpened();
            });
        };
        Click(ctl::kConnect);
        // Runs what was sent to the window until the worker has ended. Without pumping, the status
        // events would not reach the dialog.
        ASSERT_TRUE(Wnd().Pump([&] { return Dlg().RunningWorkers() == 0; }));
    }
    ScriptedWindow& Wnd() { return *window_; }
    // A click as the host forwards it; a check box changes its state first, as on screen.
    void Click(int id) {
        ControlState& c = Wnd().At(id);
        // The handler reads the box's state, so it has to be changed before the command is sent. A
        // box in the third state becomes checked.
        if (c.kind == ui::CtlKind::CheckBox) c.check = c.check == kChecked ? kUnchecked : kChecked;
        // A click on a control without a handler fails here, so tests of unhandled commands call
        // OnCommand themselves.
        EXPECT_TRUE(Dlg().OnCommand(id, kBnClicked)) << id;
    }

    std::string dir_;
    RecordingCtrl ctrl_;
    VirtualClock clock_;
    std::unique_ptr<CKestruneDlg> dlg_;
    std::unique_ptr<ScriptedWindow> window_;
};

TEST_F(DecisionTest, StartUpSetsTheControls) {
    struct Row {
        int id;
        bool enabled;
        bool shown;
        const char* text;
    };
    // The hidden controls are enabled and carry values although they are not shown. The firmware
    // tick and Download start disabled, as no file is chosen yet, and so do the OSD controls, as
    // the switch starts off.
    const Row rows[] = {
        {ctl::kRs485IdList, true, true, "1"},
        {ctl::kDvrPortList, true, true, "COM2"},
        {ctl::kUserId, true, true, "admin"},
        {ctl::kPassword, true, true, "13579"},
        {ctl::kNetPort, true, true, "80"},
        {ctl::kConnectionStatus, true, true, "Disconnect"},
        {ctl::kIdListLabel, true, true, "RS485ID"},
        {ctl::kFileIndex, true, true, "0"},
        {ctl::kFileTotal, true, true, "0"},
        {ctl::kStatusLine, true, true, ""},
        {ctl::kDownload, false, true, "Download"},
        {ctl::kUseFirmware, false, true, ""},
        {ctl::kUp, false, true, "U"},
        {ctl::kOsdGroup, false, true, "Camera OSD Control"},
        {ctl::kLoaderUpgrade, true, true, ""},
        {ctl::kHiddenCheck, true, false, ""},
        {ctl::kSearchFirst, true, false, "1"},
        {ctl::kSearchLast, true, false, "5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(Wnd().At(r.id).enabled, r.enabled);
        EXPECT_EQ(Wnd().At(r.id).shown, r.shown);
        EXPECT_EQ(Wnd().GetText(r.id), r.text);
    }
    // One entry for each RS485 ID from 1 to 255; choosing the CoC port later shortens this list to
    // 16 channels.
    EXPECT_EQ(Wnd().ListCount(ctl::kRs485IdList), 255);
    EXPECT_EQ(Wnd().At(ctl::kDvrPortList).items,
              (std::vector<std::string>{"COM1", "COM2", "COM3", "CoC"}));
    EXPECT_EQ(Wnd().GetCheck(ctl::kRev2), kChecked);
    // The dialog has registered itself for the control's events, which a later connect needs.
    EXPECT_EQ(ctrl_.Sink(), &Dlg());
    EXPECT_TRUE(Wnd().boxes.empty());
}

TEST_F(DecisionTest, FileTicksDecideDownloadAndTheCount) {
    struct Row {
        int firmware;
        int loader;
        bool download;
        const char* total;
    };
    // The total adds up the states of the two boxes as numbers, so the third state counts 2 by
    // itself. Download asks for a box that is really checked, so in that row it stays disabled.
    const Row rows[] = {
        {kUnchecked, kUnchecked, false, "0"},     {kChecked, kUnchecked, true, "1"},
        {kUnchecked, kChecked, true, "1"},        {kChecked, kChecked, true, "2"},
        {kIndeterminate, kUnchecked, false, "2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.firmware) + " " + std::to_string(r.loader));
        // Set directly, since Click() cannot bring a box into the third state.
        Wnd().At(ctl::kUseFirmware).check = r.firmware;
        Wnd().At(ctl::kUseLoader).check = r.loader;
        // The command of one box works out the result from both, so the loader's new state is
        // taken in as well.
        Dlg().OnCommand(ctl::kUseFirmware, kBnClicked);
        EXPECT_EQ(Wnd().IsEnabled(ctl::kDownload), r.download);
        EXPECT_EQ(Wnd().GetText(ctl::kFileTotal), r.total);
    }
}

TEST_F(DecisionTest, ARefusedNumberSaysWhyAndTakesTheFocus) {
    struct Row {
        int id;
        const char* text;
        std::string message;
    };
    // 101 in a field for 0 to 100 gets the range text, while 256 in a field for 1 to 255 is said
    // to be no number: 101 fits in eight bits, 256 does not. Nor does a minus sign count as part
    // of a number.
    const Row rows[] = {
        {ctl::kSearchFirst, "0", OutOfRangeMessage(1, 255)},
        {ctl::kSearchFirst, "abc", NotANumberMessage()},
        {ctl::kSearchLast, "256", NotANumberMessage()},
        {ctl::kSearchLast, "", NotANumberMessage()},
        {1049, "101", OutOfRangeMessage(0, 100)},
        {1050, "16", OutOfRangeMessage(0, 15)},
        {1055, "-1", NotANumberMessage()},
        {1055, "99999999999", NotANumberMessage()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " '" + r.text + "'");
        Open(false);
        Wnd().SetText(ctl::kFirmwarePath, "/before");  // a row ahead of the numbers
        Wnd().SetText(ctl::kUserId, "after");          // a row behind them
        Wnd().SetText(r.id, r.text);
        // Moves the controls' contents into the dialog's state in a fixed order and stops at the
        // first refusal. The path ahead of the number is therefore taken, while the user ID behind
        // it keeps "admin".
        EXPECT_FALSE(Dlg().UpdateData(true));
        ASSERT_EQ(Wnd().boxes.size(), 1u);
        EXPECT_EQ(Wnd().boxes[0].text, r.message);
        EXPECT_EQ(Wnd().boxes[0].caption, "");  // the program's name
        EXPECT_EQ(Wnd().boxes[0].type, mb::kOk | mb::kIconWarning);
        // The refused field gets the focus with its text selected, so typing replaces the bad
        // value at once.
        EXPECT_EQ(Wnd().focus, r.id);
        EXPECT_EQ(Wnd().selectedText, r.id);
        EXPECT_EQ(Dlg().State().m_FirmwarePath, "/before");
        EXPECT_EQ(Dlg().State().m_UserId, "admin");
    }
    // Numbers in range, padded or with leading zeros, are taken.
    Open(false);
    Wnd().SetText(1050, " 015 ");
    EXPECT_TRUE(Dlg().UpdateData(true));
    // Read as decimal: " 015 " is 15, not the 13 that octal would give.
    EXPECT_EQ(Dlg().State().m_LensVersion, 15);
}

TEST_F(DecisionTest, TheKeyboardFilterDecidesByKeyAndOsdSwitch) {
    struct Row {
        unsigned key;
        bool alt;
        bool ctrl;
        bool osdOn;
        KeyResult result;
        std::vector<Bytes> sent;
    };
    // The second byte is the camera's ID, 1 at start-up. The last byte is the sum of the five
    // bytes before it: 0x01 + 0x1E = 0x1F here, 0x01 + 0x08 = 0x09 for up.
    const Bytes enter = {0xFF, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x1F};
    const Bytes up = {0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x09};
    const Bytes left = {0xFF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x05};
    // Enter is sent whether the OSD switch is on or off, and is held back only by Alt without
    // Ctrl. Arrows are sent only with the switch on, and the window still gets them afterwards.
    // Escape is swallowed without sending anything, so it does not reach the window's default
    // handling.
    const Row rows[] = {
        {vk::kReturn, false, false, false, KeyResult::Consumed, {enter}},
        {vk::kReturn, false, false, true, KeyResult::Consumed, {enter}},
        {vk::kReturn, false, true, false, KeyResult::Consumed, {enter}},
        {vk::kReturn, true, false, true, KeyResult::Default, {}},        // a system key
        {vk::kReturn, true, true, false, KeyResult::Consumed, {enter}},  // AltGr is no Alt
        {vk::kEscape, false, false, false, KeyResult::Consumed, {}},
        {vk::kEscape, true, false, false, KeyResult::Default, {}},
        {vk::kUp, false, false, false, KeyResult::Default, {}},
        {vk::kUp, false, false, true, KeyResult::CommandThenDefault, {up}},
        {vk::kLeft, false, false, true, KeyResult::CommandThenDefault, {left}},
        {vk::kLeft, true, false, true, KeyResult::Default, {}},
        {0, false, false, true, KeyResult::Default, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.key) + (r.alt ? " alt" : "") + (r.ctrl ? " ctrl" : "") +
                     (r.osdOn ? " osd on" : ""));
        Open(false);
        if (r.osdOn) Click(ctl::kOsdSwitch);
        EXPECT_EQ(Dlg().PreTranslateMessage({r.key, r.alt, r.ctrl}), r.result);
        // The key's own frame is the only one expected, so turning on the OSD switch must not send
        // anything either.
        EXPECT_EQ(ctrl_.Sent(), r.sent);
        // Open() keeps the control, so without this the next row would also see this row's frames.
        ctrl_.Clear();
    }
}

TEST_F(DecisionTest, OsdSwitchCaptionAndKeys) {
    const int osd[] = {ctl::kUp,    ctl::kDown,     ctl::kLeft, ctl::kRight,
                       ctl::kEnter, ctl::kOsdGroup, ctl::kReset};
    struct Step {
        const char* caption;
        bool enabled;
    };
    // The caption names what the next click will do: "OFF" while the controls are enabled. The
    // third step shows that the switch can be turned on again.
    for (const Step step : {Step{"OFF", true}, Step{"ON", false}, Step{"OFF", true}}) {
        Click(ctl::kOsdSwitch);
        EXPECT_EQ(Wnd().GetText(ctl::kOsdSwitch), step.caption);
        for (int id : osd) EXPECT_EQ(Wnd().IsEnabled(id), step.enabled) << id;
    }
}

TEST_F(DecisionTest, MessageBoxesOfEachKindLook) {
    struct Row {
        const char* what;
        std::function<void(CKestruneDlg&, ScriptedWindow&)> act;
        std::string text;
        std::string caption;
        unsigned type;
    };
    const Row rows[] = {
        {"no camera chosen",
         [](CKestruneDlg& d, ScriptedWindow& w) {
             // Both the list's selection and the stored ID are cleared, so that no camera is
             // chosen on either side.
             w.SetListSelection(ctl::kRs485IdList, -1);
             d.State().m_Rs485Id = 0;
             d.OnReadVersion();
         },
         "Please select a 485ID", "", mb::kOk},
        {"wrong firmware file",
         [](CKestruneDlg& d, ScriptedWindow& w) {
             // Differs from the accepted R2460AF_V2.bin in its name, and the name alone is enough
             // for the refusal.
             w.files = {"/fw/R2460AFL2.bin"};
             d.OnCommand(ctl::kBrowseFirmware, kBnClicked);
         },
         "Please select correct FW file.", "", mb::kOk | mb::kIconInformation},
        {"download without a link",
         [](CKestruneDlg& d, ScriptedWindow& w) {
             w.files = {"/fw/R2460AF_V2.bin"};
             d.OnCommand(ctl::kBrowseFirmware, kBnClicked);
             // The box must be ticked, or Download would stay disabled; this way the command gets
             // as far as the check of the connection.
             w.At(ctl::kUseFirmware).check = kChecked;
             d.OnCommand(ctl::kUseFirmware, kBnClicked);
             d.OnCommand(ctl::kDownload, kBnClicked);
         },
         "DVR is not Connected!\n\nPlease Use the Connect button to access the DVR.", "",
         mb::kOk | mb::kIconInformation},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Open(false);
        r.act(Dlg(), Wnd());
        // One box only: the refusal ends the action, so no second message follows from the same
        // command.
        ASSERT_EQ(Wnd().boxes.size(), 1u);
        EXPECT_EQ(Wnd().boxes[0].text, r.text);
        EXPECT_EQ(Wnd().boxes[0].caption, r.caption);
        EXPECT_EQ(Wnd().boxes[0].type, r.type);
    }
    // Each Open() makes a new window, so this list holds only the file box of the last row.
    EXPECT_EQ(Wnd().filters, std::vector<std::string>{"Firmware Information File (*.bin)"});
}

TEST_F(DecisionTest, ClosingDuringAnUpgradeAsksFirst) {
    struct Row {
        bool downloading;
        int answer;
        bool closes;
        size_t questions;
    };
    // The No in the last row is never asked for: without an upgrade the dialog closes at once,
    // with no question.
    const Row rows[] = {
        {true, kIdNo, false, 1},
        {true, kIdYes, true, 1},
        {false, kIdNo, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.downloading) + " " + std::to_string(r.answer));
        // Cleared before Open(), so the comparison below also shows that replacing the dialog
        // makes no call on the control.
        ctrl_.Clear();
        Open(false);
        // The flag alone stands for a running upgrade; no worker is started.
        Dlg().State().m_Downloading = r.downloading ? 1 : 0;
        Wnd().answers = {r.answer};
        EXPECT_EQ(Dlg().OnCloseRequest(), r.closes);
        ASSERT_EQ(Wnd().boxes.size(), r.questions);
        if (r.questions) {
            EXPECT_EQ(Wnd().boxes[0].text, kCloseDuringUpgradeText);
            // The second button, No, is the default, so a hasty Enter does not break off the
            // upgrade.
            EXPECT_EQ(Wnd().boxes[0].type, mb::kYesNo | mb::kIconWarning | mb::kDefButton2);
        }
        EXPECT_EQ(Wnd().endResult.has_value(), r.closes);
        // Closing logs out of the DVR, connected or not.
        EXPECT_EQ(ctrl_.Calls(),
                  r.closes ? std::vector<std::string>{"Logout"} : std::vector<std::string>{});
    }
    // The end of the session (a signal, a logout) closes during an upgrade without asking.
    ctrl_.Clear();
    Open(false);
    Dlg().State().m_Downloading = 1;
    Dlg().OnEndSession();
    EXPECT_TRUE(Wnd().boxes.empty());
    EXPECT_TRUE(Wnd().endResult.has_value());
    EXPECT_EQ(ctrl_.Calls(), std::vector<std::string>{"Logout"});
    // The window menu's Close is the close request; its About runs the About box.
    Dlg().OnSysCommand(kScClose);
    Dlg().OnSysCommand(kIdmAboutBox);
    EXPECT_EQ(Wnd().closeRequests, 1);
    EXPECT_EQ(Wnd().aboutRuns, 1);
}

TEST_F(DecisionTest, DvrKeys) {
    // The empty fourth value means that no key is known for this DVR yet. In the question below it
    // holds the known key, which differs from the one now shown, and that makes Changed() true.
    const DvrKeyQuestion fresh{"10.0.0.5", 80, "SHA256:BBBB", {}, "/k"};
    const DvrKeyQuestion changed{"10.0.0.5", 80, "SHA256:BBBB", "SHA256:AAAA", "/k"};
    struct Row {
        const DvrKeyQuestion* question;
        int answer;
        bool trusted;
        const char* caption;
        unsigned type;
    };
    // A new key can be accepted with Yes, and No is the default button. A changed key has only an
    // OK button, and pressing it does not accept the key.
    const Row rows[] = {
        {&fresh, kIdYes, true, "New DVR", mb::kYesNo | mb::kIconQuestion | mb::kDefButton2},
        {&fresh, kIdNo, false, "New DVR", mb::kYesNo | mb::kIconQuestion | mb::kDefButton2},
        {&changed, kIdOk, false, "DVR key changed", mb::kOk | mb::kIconWarning},
    };
    for (const Row& r : rows) {
        Open(false);
        Wnd().answers = {r.answer};
        EXPECT_EQ(Dlg().ConfirmDvrKey(*r.question), r.trusted);
        ASSERT_EQ(Wnd().boxes.size(), 1u);
        EXPECT_EQ(Wnd().boxes[0].caption, r.caption);
        EXPECT_EQ(Wnd().boxes[0].type, r.type);
        EXPECT_EQ(Wnd().boxes[0].text,
                  r.question->Changed() ? ChangedKeyText(*r.question) : NewKeyText(*r.question));
    }
}

TEST_F(DecisionTest, ARefusedKeyEndsTheConnectAttemptWithOneBox) {
    Dlg().FillDvrAddress({192, 168, 0, 7}, 8000);
    const DvrKeyQuestion changed{"192.168.0.7", 8000, "SHA256:BBBB", "SHA256:AAAA", "/k"};
    // The link tells of the changed key on the window's thread while the worker waits.
    ctrl_.onLogin = [&] { Wnd().SendToWindow([&] { Dlg().ConfirmDvrKey(changed); }); };
    Click(ctl::kConnect);
    ASSERT_TRUE(Wnd().Pump([&] { return Dlg().RunningWorkers() == 0; }));
    // The box about the key is the only one: the connect worker gives up without adding a message
    // of its own.
    ASSERT_EQ(Wnd().boxes.size(), 1u);
    EXPECT_EQ(Wnd().boxes[0].caption, "DVR key changed");
    EXPECT_EQ(clock_.NowMs(), 0u);  // no look of the login was waited out
    // The login is the only call, so no port opening is tried after the refusal.
    EXPECT_EQ(ctrl_.Calls(), std::vector<std::string>{"Login 192.168.0.7:8000 admin"});
    // Inputs stay as they were: the attempt did not connect.
    EXPECT_TRUE(Wnd().IsEnabled(ctl::kNetPort));
}

// Download pressed as soon as the line reads "Serial port opened" finds the port open: the
// opening is the status event's, not the connect worker's next look a second later.
TEST_F(DecisionTest, DownloadRightAfterThePortOpenedFindsItOpen) {
    // The image has to be ready before connecting, because Download is clicked inside the status
    // event, with no time to choose a file.
    ChooseImage();
    ConnectWith([&] {
        ASSERT_EQ(Wnd().GetText(ctl::kConnectionStatus), "Serial port opened");
        Click(ctl::kDownload);
    });
    // A box would mean that Download was refused. Its text becomes the failure message, which says
    // more than a wrong count.
    for (const ShownBox& box : Wnd().boxes) ADD_FAILURE() << box.text;
    const auto sent = ctrl_.Sent();
    ASSERT_EQ(sent.size(), 10u);  // Read Version, then the download's nine frames
    // Read Version for camera 1; the last byte is again the sum, 0x01 + 0x90 + 0x20 = 0xB1.
    EXPECT_EQ(sent[0], (Bytes{0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}));
    EXPECT_EQ(Wnd().GetText(ctl::kStatusLine), "Firmware transfer is complete!");
    EXPECT_FALSE(Wnd().IsEnabled(ctl::kNetPort));  // the connect worker still ended its way
}

TEST_F(DecisionTest, ACameraSilentAfterTheOpeningGetsAWord) {
    // An empty function, which the hook in ConnectWith() tests for before calling.
    ConnectWith(nullptr);
    // The request still counts as open after the worker has ended, so an answer that comes later
    // can still be taken.
    EXPECT_EQ(Dlg().State().m_ReadingVersion.load(), 1);
    EXPECT_EQ(Wnd().GetText(ctl::kStatusLine),
              "No answer from camera 1 to Read Version. Check the RS485 ID and the camera's power "
              "and cable.");
    // Its answer, however late, replaces the word.
    const std::string text = "1.2.31.0.4B";
    Dlg().DataReceived(reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()));
    // A match at position 0 means that the line starts with this text. Of the answer, "1.2.3" is
    // the main version and the rest, "1.0.4B", the loader's.
    EXPECT_EQ(Wnd().GetText(ctl::kStatusLine).rfind("Main - v1.2.3", 0), 0u);
}

// Read Version over an open port: a camera that does not answer in time gets a word; one
// that answers keeps its version.
TEST_F(DecisionTest, ReadVersionSaysWhenTheCameraIsSilent) {
    struct Row {
        const char* what;
        std::string answer;  // bytes the camera sends back at once; empty: none
        std::string shown;
    };
    const Row rows[] = {
        {"silent", "",
         "No answer from camera 1 to Read Version. Check the RS485 ID and the camera's power "
         "and cable."},
        {"answers", "1.2.31.0.4B", "Main - v1.2.3 ,   Loader - v1.0.4B"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Open(false);
        // The status event by itself makes the dialog take the port as open; no login is needed
        // for this test.
        Dlg().StatusChanged(dvrstatus::kSerialPortOpened);
        Click(ctl::kReadVersion);
        // The answer is delivered after the click and before the pumping, so the version is there
        // before the dialog can decide that the camera is silent.
        if (!r.answer.empty()) {
            Dlg().DataReceived(reinterpret_cast<const uint8_t*>(r.answer.data()),
                               static_cast<uint32_t>(r.answer.size()));
        }
        // The worker's waiting runs on the virtual clock, so the silent row costs no real time.
        ASSERT_TRUE(Wnd().Pump([&] { return Dlg().RunningWorkers() == 0; }));
        EXPECT_EQ(Wnd().GetText(ctl::kStatusLine), r.shown);
    }
}

// The link's error texts keep the table's code word and add what it means, or the DVR's own
// words for it.
TEST_F(DecisionTest, DvrErrorsSayWhatTheyMean) {
    struct Row {
        uint32_t code;
        DvrErrorDetail detail;
        const char* shown;
    };
    // The DVR's own words are used only when the detail's code is the same as the error's;
    // otherwise the fixed meaning is shown. The order of the last two rows matters: the unknown
    // code leaves the line alone, so "Disconnected" is still there from the row before it.
    const Row rows[] = {
        {1, {}, "#content error: wrong user ID or password"},
        {dvrerror::kDeviceNotOpened,
         {},
         "#ERR_DEV_NOTOPENED: the DVR's port is not open; press Disconnect, then Connect"},
        {dvrerror::kDeviceBusy,
         {dvrerror::kDeviceBusy, 0, "port 2 is in use by web console (tech)"},
         "#ERR_DEV_BUSY: port 2 is in use by web console (tech)"},
        // A cause left from another error is not this one's.
        {dvrerror::kDeviceOpenFail,
         {dvrerror::kDeviceBusy, 0, "port 2 is in use by web console (tech)"},
         "#ERR_DEV_OPENFAIL: the DVR could not open its port"},
        {dvrerror::kDisconnected, {}, "Disconnected"},
        {0x60009, {}, "Disconnected"},  // outside the table: the line keeps its text
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.shown);
        // ErrorOccurred() brings only a code, and the dialog fetches the cause from the control,
        // so the detail must be in place first.
        ctrl_.detail = r.detail;
        Dlg().ErrorOccurred(r.code);
        EXPECT_EQ(Wnd().GetText(ctl::kConnectionStatus), r.shown);
    }
}

// A link that goes during an upgrade: the fixed failure text, then where it stopped and what
// went, as kestrune-cli says it.
TEST_F(DecisionTest, AnUpgradeTheLinkEndedSaysWhy) {
    struct Row {
        const char* what;
        DvrErrorDetail detail;  // the DVR's report of its port; code 0: none came
        std::string shown;
    };
    const std::string failed = "Fail to firmware upgrading! ";
    const Row rows[] = {
        {"the device behind the DVR's port",
         {dvrerror::kDeviceRxNotEnded, 0, "port 2: Serial port /dev/ttyUSB0 hung up"},
         failed +
             "The DVR's port COM2 failed after block 1 of 3 (the DVR says: port 2: Serial port "
             "/dev/ttyUSB0 hung up). Check the device behind that port on the DVR's side (the "
             "adapter and its cable, or the device server), then upgrade again."},
        {"the DVR",
         {},
         failed + "The DVR connection was lost after block 1 of 3. Check the network and the DVR, "
                  "then upgrade again."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Open(false);
        ctrl_.Clear();
        ChooseImage();
        // Setting the flags replaces a real connect, whose Read Version frame would shift the
        // count of sends that the hook below relies on.
        Dlg().State().m_DvrConnected = 1;
        Dlg().State().m_DvrPortOpen = 1;
        // Handshakes, header, address and the first block go; the second does not.
        ctrl_.onSend = [&](size_t before) -> int16_t {
            // Six sends go through, the sixth with the first block. The image of 2500 bytes makes
            // three blocks, hence "after block 1 of 3" in the text.
            if (before < 6) return 0;
            // With a detail, the DVR reports its port's failure as an event as well, and the text
            // can name the port. Without one, the failed send is all the dialog learns, and the
            // text speaks of a lost connection.
            if (r.detail.code != 0) {
                ctrl_.detail = r.detail;
                Wnd().SendToWindow([&] { Dlg().ErrorOccurred(r.detail.code); });
            }
            return -1;
        };
        Click(ctl::kDownload);
        ASSERT_TRUE(Wnd().Pump([&] { return Dlg().RunningWorkers() == 0; }));
        // The hook holds a reference to this row, so it is removed before the row is left.
        ctrl_.onSend = nullptr;
        EXPECT_EQ(Wnd().GetText(ctl::kStatusLine), r.shown);
    }
}

// With the adapter gone, the panel's buttons say what failed, and the model label no longer
// shows a model from before the Set.
TEST_F(DecisionTest, ServiceCommandsSayWhenTheAdapterIsGone) {
    // Nothing creates this path, yet it is offered as a port, so opening it has to fail.
    const std::string gone = dir_ + "/ttyUSB-gone";
    for (int id : {1035 /* Set model variant */, 1056 /* INDOOR */, 1051 /* Read Info */}) {
        SCOPED_TRACE(id);
        Open(true, {gone});
        Dlg().State().m_ModelText = "D-AF-30Hz";
        // Writes the state into the controls, so the label really shows the old model before the
        // command runs.
        Dlg().UpdateData(false);
        EXPECT_TRUE(Dlg().OnCommand(id, kBnClicked));
        ASSERT_EQ(Wnd().boxes.size(), 1u);
        EXPECT_EQ(Wnd().boxes[0].text.rfind("The serial port " + gone + " could not be opened", 0),
                  0u)
            << Wnd().boxes[0].text;
        // The model is unknown once a Set has failed. For the other two commands the label is not
        // checked.
        if (id == 1035) {
            EXPECT_EQ(Wnd().GetText(ctl::kModelText), "");
        }
    }
}

TEST_F(DecisionTest, ConnectFocusesAMissingInput) {
    struct Row {
        const char* user;
        const char* password;
        bool address;
        int focus;
    };
    // The inputs are looked at in the order user, password, address: with both texts empty, the
    // user ID gets the focus.
    const Row rows[] = {
        {"", "", true, ctl::kUserId},
        {"admin", "", true, ctl::kPassword},
        {"admin", "12345", false, ctl::kDvrAddress},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.focus);
        Open(false);
        Wnd().SetText(ctl::kUserId, r.user);
        Wnd().SetText(ctl::kPassword, r.password);
        // An address counts as missing when just one part is: the last row leaves out the fourth.
        Wnd().SetAddress(ctl::kDvrAddress, {uint8_t{10}, uint8_t{0}, uint8_t{0},
                                            r.address ? std::optional<uint8_t>(1) : std::nullopt});
        Click(ctl::kConnect);
        EXPECT_EQ(Wnd().focus, r.focus);
        // An incomplete address is emptied as a whole, so the 10 typed in its first part is gone
        // too, while a complete one stays.
        EXPECT_EQ(Wnd().GetAddress(ctl::kDvrAddress)[0].has_value(), r.address);
        // The attempt stops before a worker is started, and the moved focus is the only hint, with
        // no box.
        EXPECT_EQ(Dlg().RunningWorkers(), 0);
        EXPECT_TRUE(Wnd().boxes.empty());
    }
}

TEST_F(DecisionTest, DvrPortChoiceSwitchesTheIdList) {
    struct Row {
        const char* port;
        const char* label;
        int count;
        const char* first;
    };
    const Row rows[] = {
        {"CoC", "Channel", 16, "CH1"},
        {"COM1", "RS485ID", 255, "1"},
    };
    for (const Row& r : rows) {
        // Positions in the port list checked at start-up: COM1 is 0 and CoC is 3.
        const int index = r.port == std::string("CoC") ? 3 : 0;
        Wnd().SetListSelection(ctl::kDvrPortList, index);
        // The rows share one dialog, so the second row also shows that the label and all 255 IDs
        // come back after the channels, with the first entry selected.
        EXPECT_TRUE(Dlg().OnCommand(ctl::kDvrPortList, kCbnSelChange));
        EXPECT_EQ(Wnd().GetText(ctl::kIdListLabel), r.label);
        EXPECT_EQ(Wnd().ListCount(ctl::kRs485IdList), r.count);
        EXPECT_EQ(Wnd().GetText(ctl::kRs485IdList), r.first);
    }
}

TEST_F(DecisionTest, UnknownNotificationsRunNothing) {
    // False tells the host that the command was not handled. A control without a handler gives it,
    // and so does a known control with a notification it does not expect.
    EXPECT_FALSE(Dlg().OnCommand(ctl::kStatusLine, kBnClicked));
    EXPECT_FALSE(Dlg().OnCommand(ctl::kConnect, kCbnSelChange));
    EXPECT_TRUE(ctrl_.Calls().empty());
}

}  // namespace
}  // namespace kes::test
