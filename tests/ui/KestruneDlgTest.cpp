// The main window: its state after start-up, the data exchange, the keyboard filter, the
// operator commands, the file choice, the DVR session handlers and closing.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "UiTestSupport.h"
#include "camera/FirmwareCheck.h"
#include "core/ProfileFile.h"
#include "dialog/DataExchange.h"
#include "dvr/DvrSession.h"
#include "dvr/KnownDvrs.h"
#include "ui/AboutDlg.h"
#include "ui/IpAddressEdit.h"
#include "ui/WindowText.h"

namespace kes::test {
namespace {

using ui::WindowText;

// Qt string from a std::string, for comparing the messages the dialog's own functions build with
// what TestDlg recorded.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Goes in through AppSettings and is expected back in both the password edit 1071 and m_Password.
constexpr char kPassword[] = "13579";

// Fixture for the dialog tests. The window is not built in SetUp but by the first call of Dlg(),
// so a test can write the settings file first, or drop the window with dlg_.reset() and start
// another one on the same file.
class KestruneDlgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestApp();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(dir_.isValid());
        iniPath_ = dir_.filePath(QStringLiteral("Fw_Path.ini"));
    }

    // Builds and shows the window at the first call and returns that same window until dlg_ is
    // reset. The serial control and the clock outlive a reset, so what they recorded stays unless
    // the test clears it.
    TestDlg& Dlg() {
        if (!dlg_) {
            dlg_ = std::make_unique<TestDlg>(ctrl_, clock_, AppSettings{kPassword, {}}, iniPath_);
            dlg_->show();
        }
        return *dlg_;
    }
    // Looks the control up by its number and builds the window if there is none yet. The result is
    // null for a number without a widget, such as 1062.
    QWidget* W(int id) { return Dlg().Control(id); }
    // The control cast to its Qt class, null if it is of another class. The check is an EXPECT
    // because the ASSERT macros return without a value, which a function with a result does not
    // allow.
    template <class T>
    T* As(int id) {
        auto* w = qobject_cast<T*>(W(id));
        EXPECT_NE(w, nullptr) << "control " << id;
        return w;
    }
    // A click through the widget's own mouse handling: it toggles a check box and emits clicked,
    // which setChecked does not. Qt delivers no mouse events to a disabled widget, so a click
    // there has no effect.
    void Click(int id) { QTest::mouseClick(W(id), Qt::LeftButton); }
    // The operator picks an item of a drop-down list.
    void Pick(int id, const QString& text) {
        auto* list = As<QComboBox>(id);
        // findText matches the whole text by default, so "1" does not find "10"; it returns -1
        // when no item fits.
        const int index = list->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        list->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user.
        // Without this line the pick would count as a selection by program, which leaves m_Rs485Id
        // as it was.
        emit list->activated(index);
    }
    // Expects the switch to be off: the click toggles it, so a second call would turn it off again
    // and fail the check.
    void TurnOsdOn() {
        Click(1026);
        ASSERT_TRUE(As<QCheckBox>(1026)->isChecked());
    }
    // Reads the settings file from disk, not the dialog's members. The default is "", so a missing
    // key and an empty value look alike.
    std::string Ini(const char* key) {
        return GetPrivateProfileString("Fw Path", key, "", iniPath_.toStdString());
    }

    QTemporaryDir dir_;
    QString iniPath_;
    FakeSerialPortCtrl ctrl_;
    VirtualClock clock_;
    // Declared last and so destroyed first, before the clock and the control it was built with and
    // before the folder of its settings file.
    std::unique_ptr<TestDlg> dlg_;
};

// Builds a byte vector from plain int literals. The camera frames in these tests have seven bytes,
// and the last is the sum of the second to the sixth, modulo 256: for FF 01 00 1E 00 00 it is 0x01
// + 0x1E = 0x1F.
Bytes Frame(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// --- start-up ---

TEST_F(KestruneDlgTest, ControlsAfterStartUp) {
    // What is expected of one control. Visible and enabled are separate: many hidden controls are
    // enabled, and 1054 and 1008 are neither.
    struct Row {
        int id;
        bool visible;
        bool enabled;
        int checked;       // -1: not a button
        const char* text;  // nullptr: not compared
    };
    const Row rows[] = {
        {1000, false, true, -1, ""},
        {1027, true, true, -1, "1"},
        {1029, false, true, -1, "1"},
        {1030, false, true, -1, "5"},
        {1028, false, true, 0, "Search"},
        {1021, true, false, -1, "Camera OSD Control"},
        {1026, true, true, 0, "On"},
        {1007, true, false, 0, "U"},
        {1010, true, false, 0, "L"},
        {1013, true, false, 0, "E"},
        {1011, true, false, 0, "R"},
        {1012, true, false, 0, "D"},
        {1023, true, false, 0, "Reset"},
        {1001, true, false, 0, ""},
        {1005, true, true, -1, ""},
        {1006, true, true, 0, "..."},
        {1019, true, true, -1, "0"},
        {1015, true, true, -1, nullptr},
        {1018, true, true, -1, ""},
        {1016, true, false, 0, "Download"},
        {1017, true, true, 0, "Read Version"},
        {1031, false, true, 1, "D-30Hz(AF)"},
        {1032, false, true, 0, nullptr},
        {1042, false, true, 0, "BM-25Hz(BL-IR-25Hz)"},
        {1035, false, true, 0, "Set"},
        {1020, true, true, -1, "0"},
        {1024, false, true, 0, ""},
        {1025, true, true, 0, ""},
        {1043, false, true, 0, "Set"},
        {1046, false, true, 1, "BOX-30Hz"},
        {1047, false, true, 0, "BOX-25Hz"},
        {1048, false, true, 0, "Set"},
        {1049, false, true, -1, "0"},
        {1050, false, true, -1, "0"},
        {1051, false, true, 0, "Read Info"},
        {1052, false, true, -1, ""},
        {1054, false, false, 0, "Shading"},
        {1055, false, true, -1, "0"},
        {1056, false, true, 0, "INDOOR"},
        {1057, false, true, 0, "OUTDOOR"},
        {1058, false, true, 0, "RESET"},
        {1060, false, true, 0, "Quick AF"},
        {1059, false, true, 0, "AF"},
        {1061, false, true, -1, ""},
        {1063, true, true, 0, "Connect"},
        {1065, true, true, 0, "Disconnect"},
        {1066, true, true, -1, nullptr},
        {1067, true, true, -1, "COM2"},
        {1070, true, true, -1, "admin"},
        {1071, true, true, -1, kPassword},
        {1008, false, false, 0, ""},
        {1009, false, true, -1, ""},
        {1014, false, true, 0, "..."},
        {1072, true, true, -1, "Disconnect"},
        {1073, true, true, 0, "Rev1.0(v1.x.x)"},
        {1074, true, true, 1, "Rev2.0(v2.x.x)"},
        {1076, true, true, -1, "RS485ID"},
        {1077, true, true, -1, "80"},
    };
    TestDlg& dlg = Dlg();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        QWidget* w = W(r.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->objectName(), QStringLiteral("ctl_%1").arg(r.id));
        // isVisibleTo asks whether the control would show once the host does, so the answer
        // depends on what was hidden on purpose and not on the state of the screen.
        EXPECT_EQ(w->isVisibleTo(&dlg.Host()), r.visible);
        EXPECT_EQ(w->isEnabled(), r.enabled);
        // Rows marked -1 must skip this, because As would report a failed cast for an edit or a
        // label.
        if (r.checked >= 0) {
            EXPECT_EQ(As<QAbstractButton>(r.id)->isChecked(), r.checked == 1);
        }
        if (r.text) {
            EXPECT_EQ(WindowText(w), QString::fromUtf8(r.text));
        }
        auto* accessible = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(accessible, nullptr);
        // Hidden controls are held to this too, so a control needs its accessible name before it
        // is ever shown.
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
    EXPECT_EQ(W(1062), nullptr);  // the DVR link has no widget

    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Kestrune v2.1.2-Loader"));
    // The expression is zero only if both hints are missing, so either button in the title bar
    // fails the check.
    EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    EXPECT_EQ(dlg.focusWidget(), W(1027));

    auto* ids = As<QComboBox>(1027);
    ASSERT_EQ(ids->count(), 255);
    EXPECT_EQ(ids->itemText(254), QStringLiteral("255"));
    auto* ports = As<QComboBox>(1067);
    ASSERT_EQ(ports->count(), 4);
    EXPECT_EQ(ports->itemText(0), QStringLiteral("COM1"));
    EXPECT_EQ(ports->itemText(3), QStringLiteral("CoC"));
    EXPECT_EQ(As<QLineEdit>(1071)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(As<QLineEdit>(1005)->isReadOnly());
    // An empty address field has no value at all, which is not the same as 0.
    EXPECT_FALSE(As<ui::IpAddressEdit>(1066)->GetFields()[0].has_value());

    const SessionState& s = dlg.State();
    EXPECT_EQ(s.m_Rs485Id, 1);
    // 255 is also the value m_DvrStatus gets when a status code without a text arrives, as with
    // StatusChanged(9) further down.
    EXPECT_EQ(s.m_DvrStatus, 255);
    EXPECT_EQ(s.m_ModelVariant, 255);
    // The index of the checked button in the pair 1073 and 1074, so 1 is Rev2.0, the button the
    // table above expects to be checked.
    EXPECT_EQ(s.m_ModelRev, 1);
    EXPECT_EQ(s.m_Password, kPassword);
    EXPECT_EQ(s.m_IniPath, iniPath_.toStdString());
    EXPECT_TRUE(s.m_DvrPortChoice.empty());  // taken by the first save pass
    // Start-up alone must neither send to a camera nor raise a message.
    EXPECT_TRUE(ctrl_.Sent().empty());
    EXPECT_TRUE(dlg.messages.empty());
}

// A remembered path whose file has gone (a demo's folder, a USB stick) is not offered.
TEST_F(KestruneDlgTest, StartUpTakesThePathsOfTheSettingsFile) {
    const std::string firmware = dir_.filePath(QStringLiteral("R2460AF_V2.bin")).toStdString();
    const std::string loader = dir_.filePath(QStringLiteral("loader.bit")).toStdString();
    // This path is never created, and neither is its folder.
    const std::string gone = dir_.filePath(QStringLiteral("demo/R2460B__V2.bin")).toStdString();
    for (const std::string& path : {firmware, loader}) {
        QFile file(QString::fromStdString(path));
        // Opening for writing creates the file with no content, so start-up looks for the file's
        // presence and not for its size.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case {
        std::string main;
        std::string fpga;
        bool mainShown;
        bool fpgaShown;
    };
    for (const Case& c : {Case{firmware, loader, true, true}, Case{"", loader, false, true},
                          Case{firmware, "", true, false}, Case{gone, loader, false, true},
                          Case{firmware, gone, true, false}}) {
        SCOPED_TRACE(c.main + " | " + c.fpga);
        // The settings must be on disk before Dlg() builds the next window, since the paths are
        // taken at start-up. Removing the file first keeps one case's keys out of the next.
        QFile::remove(iniPath_);
        WritePrivateProfileString("Fw Path", "Main", c.main, iniPath_.toStdString());
        WritePrivateProfileString("Fw Path", "FPGA", c.fpga, iniPath_.toStdString());
        dlg_.reset();
        TestDlg& dlg = Dlg();
        EXPECT_EQ(WindowText(W(1005)).toStdString(), c.mainShown ? c.main : "");
        EXPECT_EQ(WindowText(W(1009)).toStdString(), c.fpgaShown ? c.fpga : "");
        // The tick box follows its path: it can be used only when the remembered file was found.
        EXPECT_EQ(W(1001)->isEnabled(), c.mainShown);
        EXPECT_EQ(W(1008)->isEnabled(), c.fpgaShown);
        EXPECT_FALSE(W(1008)->isVisibleTo(&dlg.Host()));
        // A remembered path is offered, not chosen: the box stays unticked, and so Download stays
        // disabled.
        EXPECT_FALSE(As<QCheckBox>(1001)->isChecked());
        EXPECT_FALSE(W(1016)->isEnabled());
    }
}

// --- data exchange ---

TEST_F(KestruneDlgTest, LoadPassShowsTheMembers) {
    // UpdateData(false) copies the members into the controls. The values below differ from those
    // of start-up, so a row that is not copied shows up.
    TestDlg& dlg = Dlg();
    SessionState& s = dlg.State();
    s.m_StatusText = "Ready";
    s.m_UseFirmware = 2;  // indeterminate
    s.m_UseLoader = 7;    // not a check state: unchecked, and the member follows
    s.m_ModelVariantSel = 4;
    s.m_BoxVariantSel = -1;
    s.m_ModelRev = 0;
    s.m_SearchFirst = 9;
    // 100 is the top of the range the save pass accepts for this edit, 0 to 100.
    s.m_HwVersion = 100;
    // Matched without regard to case: "coc" selects the item "CoC".
    s.m_DvrPortChoice = "coc";
    s.m_NetPortText = "8080";
    ASSERT_TRUE(dlg.UpdateData(false));

    EXPECT_EQ(WindowText(W(1018)), QStringLiteral("Ready"));
    EXPECT_EQ(As<QCheckBox>(1001)->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(As<QCheckBox>(1008)->checkState(), Qt::Unchecked);
    // The load pass writes back here: 7 becomes 0, so that the member agrees with the box on
    // screen.
    EXPECT_EQ(s.m_UseLoader, 0);
    EXPECT_TRUE(As<QAbstractButton>(1036)->isChecked());  // index 4 of the variant group
    EXPECT_FALSE(As<QAbstractButton>(1031)->isChecked());
    // 1046 is checked at start-up, so -1 has to clear a button and not merely leave the group
    // alone.
    EXPECT_FALSE(As<QAbstractButton>(1046)->isChecked());
    EXPECT_FALSE(As<QAbstractButton>(1047)->isChecked());
    EXPECT_TRUE(As<QAbstractButton>(1073)->isChecked());
    EXPECT_FALSE(As<QAbstractButton>(1074)->isChecked());
    EXPECT_EQ(WindowText(W(1029)), QStringLiteral("9"));
    EXPECT_EQ(WindowText(W(1049)), QStringLiteral("100"));
    EXPECT_EQ(WindowText(W(1067)), QStringLiteral("CoC"));
    EXPECT_EQ(WindowText(W(1077)), QStringLiteral("8080"));

    // A text that begins no item leaves the selection; so does an empty one.
    for (const char* choice : {"COM9", ""}) {
        s.m_DvrPortChoice = choice;
        dlg.UpdateData(false);
        EXPECT_EQ(WindowText(W(1067)), QStringLiteral("CoC")) << choice;
    }
}

// The opposite direction: UpdateData(true) reads the controls into the members. The controls are
// changed by program here, and the members are compared after the pass.
TEST_F(KestruneDlgTest, SavePassReadsTheControls) {
    TestDlg& dlg = Dlg();
    SessionState& s = dlg.State();
    s.m_BoxVariantSel = -1;
    dlg.UpdateData(false);  // no box variant checked
    As<QLineEdit>(1070)->setText(QStringLiteral("operator"));
    As<QLineEdit>(1071)->setText(QString());
    // The port is kept as text, and this pass takes it as it stands, so letters in it raise no
    // complaint.
    As<QLineEdit>(1077)->setText(QStringLiteral("x81"));
    As<QCheckBox>(1001)->setChecked(true);
    As<QAbstractButton>(1042)->setChecked(true);
    As<QAbstractButton>(1073)->setChecked(true);
    // Blanks around a number are accepted, and 15 is the highest value this edit takes.
    As<QLineEdit>(1050)->setText(QStringLiteral(" 15 "));
    As<QComboBox>(1067)->setCurrentIndex(2);
    ASSERT_TRUE(dlg.UpdateData(true));

    EXPECT_EQ(s.m_UserId, "operator");
    EXPECT_EQ(s.m_Password, "");
    EXPECT_EQ(s.m_NetPortText, "x81");
    EXPECT_EQ(s.m_UseFirmware, 1);
    EXPECT_EQ(s.m_UseLoader, 0);
    // An index in the group's order, not a distance between control numbers: 1042 is 9 here, not
    // 1042 - 1031 = 11. In the same way index 4 is 1036, because 1035 is a Set button in between.
    EXPECT_EQ(s.m_ModelVariantSel, 9);
    // A group with no button checked reads back as -1, so a load pass followed by a save pass
    // keeps "none".
    EXPECT_EQ(s.m_BoxVariantSel, -1);
    EXPECT_EQ(s.m_ModelRev, 0);
    EXPECT_EQ(s.m_LensVersion, 15);
    EXPECT_EQ(s.m_DvrPortChoice, "COM3");
    EXPECT_EQ(s.m_ConnectionStatus, "Disconnect");
}

TEST_F(KestruneDlgTest, RefusedNumberStopsTheSavePass) {
    struct Case {
        int id;
        const char* text;
        QString message;
    };
    // Which message appears depends on where the text fails. 0, 101 and 16 are read as numbers and
    // then found outside 1 to 255, 0 to 100 and 0 to 15. 256 in edit 1030, -1, letters and an
    // empty text get the not-a-number message instead.
    const Case cases[] = {
        {1029, "0", Q(OutOfRangeMessage(1, 255))},   {1029, "abc", Q(NotANumberMessage())},
        {1030, "256", Q(NotANumberMessage())},       {1030, "", Q(NotANumberMessage())},
        {1049, "101", Q(OutOfRangeMessage(0, 100))}, {1050, "16", Q(OutOfRangeMessage(0, 15))},
        {1055, "-1", Q(NotANumberMessage())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " '" + c.text + "'");
        // A new window for each case, because a refused pass leaves a recorded message and partly
        // updated members behind.
        dlg_.reset();
        TestDlg& dlg = Dlg();
        As<QLineEdit>(1005)->setText(QStringLiteral("/before"));  // a row ahead of the numbers
        As<QLineEdit>(1070)->setText(QStringLiteral("after"));    // a row behind them
        As<QLineEdit>(c.id)->setText(QString::fromUtf8(c.text));

        EXPECT_FALSE(dlg.UpdateData(true));
        ASSERT_EQ(dlg.messages.size(), 1u);
        EXPECT_EQ(dlg.messages[0].text, c.message);
        EXPECT_EQ(dlg.messages[0].style, MessageStyle::Exchange);
        // The number edits are hidden: the focus is asked for, though none can be seen.
        EXPECT_EQ(W(c.id)->focusWidget(), W(c.id));
        // The refused text is left selected, so that typing replaces it.
        if (*c.text) {
            EXPECT_EQ(As<QLineEdit>(c.id)->selectedText(), QString::fromUtf8(c.text));
        }
        // The pass goes row by row and stops at the refused number. The path ahead of it is
        // already stored, while the user name behind it is still "admin" and not "after". After a
        // false result the members are therefore a mixture of new and old values.
        EXPECT_EQ(dlg.State().m_FirmwarePath, "/before");
        EXPECT_EQ(dlg.State().m_UserId, "admin");
    }
}

// --- keyboard filter ---

TEST_F(KestruneDlgTest, EnterRunsTheOsdEnterCommandInAnyControl) {
    TestDlg& dlg = Dlg();
    dlg.show();
    // Address 1, command 0x1E and the checksum 0x01 + 0x1E = 0x1F: the frame the E button sends
    // too.
    const Bytes enter = Frame({0xFF, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x1F});
    auto* ip = As<ui::IpAddressEdit>(1066);
    // Enter sends its command whether the OSD switch is on or off, unlike the arrow keys. Off has
    // to come first, since TurnOsdOn starts from off.
    for (bool osdOn : {false, true}) {
        if (osdOn) TurnOsdOn();
        // The targets include buttons that Enter could press, an inner edit of the address field
        // and the host itself, so the filter has to work wherever the focus is.
        for (QWidget* target :
             {W(1070), W(1027), W(1063), W(1006), static_cast<QWidget*>(ip->Field(2)),
              static_cast<QWidget*>(&dlg.Host())}) {
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
                SCOPED_TRACE(target->objectName().toStdString() + (osdOn ? " on" : " off"));
                // Cleared before each key, so that the comparison below means exactly one frame
                // per press. A key that was handled in the child and again in its parent would
                // give two.
                ctrl_.ClearSent();
                QTest::keyClick(target, key);
                EXPECT_EQ(ctrl_.Sent(), std::vector<Bytes>{enter});
            }
        }
    }
    // Enter must not accept the dialog and so close it.
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(KestruneDlgTest, EscapeKeepsTheDialogOpen) {
    TestDlg& dlg = Dlg();
    dlg.show();
    for (QWidget* target : {W(1070), W(1063), static_cast<QWidget*>(&dlg.Host())}) {
        // Plain QDialog handling would reject the dialog on Escape, so the key has to be stopped
        // before it gets there.
        QTest::keyClick(target, Qt::Key_Escape);
    }
    EXPECT_TRUE(dlg.isVisible());
    // Closing the window would have left a "Logout" here.
    EXPECT_TRUE(ctrl_.Calls().empty());
    EXPECT_TRUE(ctrl_.Sent().empty());
}

TEST_F(KestruneDlgTest, ArrowKeysSendOsdCommandsOnlyWhileTheSwitchIsOn) {
    TestDlg& dlg = Dlg();
    dlg.show();
    auto* ids = As<QComboBox>(1027);

    // Off: only the normal work (the list moves on, and the new ID is taken).
    QTest::keyClick(ids, Qt::Key_Down);
    EXPECT_TRUE(ctrl_.Sent().empty());
    EXPECT_EQ(ids->currentText(), QStringLiteral("2"));
    EXPECT_EQ(dlg.State().m_Rs485Id, 2);

    // On: each key sends its command once (to the ID chosen so far), then does its work.
    TurnOsdOn();
    // Drops earlier pauses, so that the list compared below belongs to the five key presses that
    // follow.
    clock_.ClearSleeps();
    QTest::keyClick(ids, Qt::Key_Down);
    EXPECT_EQ(ids->currentText(), QStringLiteral("3"));
    EXPECT_EQ(dlg.State().m_Rs485Id, 3);
    struct Case {
        Qt::Key key;
        uint8_t cmd2;
    };
    for (const Case c : {Case{Qt::Key_Up, 0x08}, Case{Qt::Key_Left, 0x04},
                         Case{Qt::Key_Right, 0x02}, Case{Qt::Key_Down, 0x10}}) {
        QTest::keyClick(W(1070), c.key);  // keys the edit does not use climb to the dialog
    }
    // The first frame goes to address 2 although the list shows 3 afterwards: the command is sent
    // before the key moves the list. The other four carry address 3, since keys sent to the user
    // edit do not change the ID. First checksum: 0x02 + 0x10 = 0x12.
    EXPECT_EQ(ctrl_.Sent(), (std::vector<Bytes>{
                                Frame({0xFF, 0x02, 0x00, 0x10, 0x00, 0x00, 0x12}),
                                Frame({0xFF, 0x03, 0x00, 0x08, 0x00, 0x00, 0x0B}),
                                Frame({0xFF, 0x03, 0x00, 0x04, 0x00, 0x00, 0x07}),
                                Frame({0xFF, 0x03, 0x00, 0x02, 0x00, 0x00, 0x05}),
                                Frame({0xFF, 0x03, 0x00, 0x10, 0x00, 0x00, 0x13}),
                            }));
    // Six pauses for five commands, because Left pauses twice: 1 for Down, 1 for Up, 2 for Left, 1
    // for Right and 1 for Down.
    EXPECT_EQ(clock_.Sleeps(), (std::vector<uint32_t>{100, 100, 100, 100, 100, 100}));

    // Off again: no more commands.
    Click(1026);
    ctrl_.ClearSent();
    QTest::keyClick(ids, Qt::Key_Up);
    QTest::keyClick(W(1070), Qt::Key_Left);
    EXPECT_TRUE(ctrl_.Sent().empty());
    // From 3 back to 2: with the switch off the list still moves, and just the command is gone.
    EXPECT_EQ(ids->currentText(), QStringLiteral("2"));
}

TEST_F(KestruneDlgTest, KeysHeldWithAltAreLeftToTheNormalHandling) {
    TestDlg& dlg = Dlg();
    dlg.show();
    // With the switch on, these arrows would send their commands if Alt were not held, so an empty
    // list of frames shows that Alt made the difference.
    TurnOsdOn();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Left, Qt::Key_Up}) {
        QTest::keyClick(W(1070), key, Qt::AltModifier);
    }
    EXPECT_TRUE(ctrl_.Sent().empty());
    EXPECT_TRUE(dlg.isVisible());
}

// --- operator commands ---

TEST_F(KestruneDlgTest, OsdButtonsSendTheirFramesAndPause) {
    // One click: the button, the camera ID it is sent to, the frame expected and the pauses that
    // follow, in milliseconds.
    struct Case {
        int button;
        uint8_t id;
        Bytes frame;
        std::vector<uint32_t> sleeps;
    };
    // Two rows make the checksum pass 255: ID 255 with Up gives 0xFF + 0x08 = 0x107, kept as 0x07,
    // and ID 0x50 with Read Version gives 0x50 + 0x90 + 0x20 = 0x100, kept as 0x00. Left, 1010, is
    // the one button here that pauses twice.
    const Case cases[] = {
        {1007, 1, Frame({0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x09}), {100}},
        {1007, 255, Frame({0xFF, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x07}), {100}},
        {1012, 1, Frame({0xFF, 0x01, 0x00, 0x10, 0x00, 0x00, 0x11}), {100}},
        {1010, 1, Frame({0xFF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x05}), {100, 100}},
        {1011, 1, Frame({0xFF, 0x01, 0x00, 0x02, 0x00, 0x00, 0x03}), {100}},
        {1013, 5, Frame({0xFF, 0x05, 0x00, 0x1E, 0x00, 0x00, 0x23}), {100}},
        {1023, 1, Frame({0xFF, 0x01, 0x90, 0x30, 0x00, 0x00, 0xC1}), {100}},
        {1017, 0x50, Frame({0xFF, 0x50, 0x90, 0x20, 0x00, 0x00, 0x00}), {100}},
    };
    TestDlg& dlg = Dlg();
    // The arrow, E and Reset buttons are disabled until the switch is on. Read Version is not tied
    // to it.
    TurnOsdOn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The commands take their address from this member and not from the list, so setting it is
        // enough to aim them.
        dlg.State().m_Rs485Id = c.id;
        ctrl_.ClearSent();
        clock_.ClearSleeps();
        Click(c.button);
        EXPECT_EQ(ctrl_.Sent(), std::vector<Bytes>{c.frame});
        EXPECT_EQ(clock_.Sleeps(), c.sleeps);
    }
    EXPECT_TRUE(dlg.messages.empty());
}

TEST_F(KestruneDlgTest, ReadVersionBlanksTheStatusLineAndAwaitsTheText) {
    TestDlg& dlg = Dlg();
    // Puts a text on the line first, as an empty line could not show that the click blanks it.
    dlg.State().m_StatusText = "old";
    dlg.UpdateData(false);
    Click(1017);
    EXPECT_EQ(WindowText(W(1018)), QString());
    // The flag stays up from the request until the answer has been handled.
    EXPECT_EQ(dlg.State().m_ReadingVersion, 1);

    // The camera's answer comes back as DataReceived and fills the status line.
    const std::string text = "1.2.31.0.4B";
    ASSERT_NE(ctrl_.Sink(), nullptr);
    ctrl_.Sink()->DataReceived(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()));
    // Read right after the call, with no events processed in between: on the UI thread the answer
    // is shown before DataReceived returns.
    EXPECT_EQ(WindowText(W(1018)), QStringLiteral("Main - v1.2.3 ,   Loader - v1.0.4B"));
    EXPECT_EQ(dlg.State().m_CameraType, 1);
    EXPECT_EQ(dlg.State().m_ReadingVersion, 0);
}

TEST_F(KestruneDlgTest, CommandsRefuseWhenNoCameraIsChosenButReset) {
    TestDlg& dlg = Dlg();
    dlg.State().m_StatusText = "kept";
    dlg.UpdateData(false);
    // ID 0 means that no camera is chosen. The commands below refuse it before they do anything
    // else.
    dlg.State().m_Rs485Id = 0;
    // The handlers are called directly, because the OSD switch is off here and a click on its
    // disabled buttons would do nothing.
    const std::pair<const char*, void (CKestruneDlg::*)()> handlers[] = {
        {"up", &CKestruneDlg::OnUp},       {"down", &CKestruneDlg::OnDown},
        {"left", &CKestruneDlg::OnLeft},   {"right", &CKestruneDlg::OnRight},
        {"enter", &CKestruneDlg::OnEnter}, {"read version", &CKestruneDlg::OnReadVersion},
    };
    for (const auto& [name, handler] : handlers) {
        SCOPED_TRACE(name);
        dlg.messages.clear();
        (dlg.*handler)();
        ASSERT_EQ(dlg.messages.size(), 1u);
        EXPECT_EQ(dlg.messages[0].text, QStringLiteral("Please select a 485ID"));
        // Caption and OK only: no icon, unlike the refusals of a file or a download.
        EXPECT_EQ(dlg.messages[0].style, MessageStyle::Notice);
    }
    EXPECT_TRUE(ctrl_.Sent().empty());
    EXPECT_TRUE(clock_.Sleeps().empty());
    // Read Version checks the ID before it blanks the line and raises its flag, so a refusal
    // leaves both untouched.
    EXPECT_EQ(WindowText(W(1018)), QStringLiteral("kept"));
    EXPECT_EQ(dlg.State().m_ReadingVersion, 0);

    dlg.messages.clear();
    dlg.OnReset();
    EXPECT_TRUE(dlg.messages.empty());
    // Reset has no such check and sends to address 0, with the checksum 0x90 + 0x30 = 0xC0.
    EXPECT_EQ(ctrl_.Sent(), std::vector<Bytes>{Frame({0xFF, 0x00, 0x90, 0x30, 0x00, 0x00, 0xC0})});
    EXPECT_EQ(clock_.Sleeps(), std::vector<uint32_t>{100});
}

// --- operator options ---

TEST_F(KestruneDlgTest, OsdSwitchCaptionNamesTheNextClick) {
    TestDlg& dlg = Dlg();
    const int osd[] = {1007, 1012, 1010, 1011, 1013, 1021, 1023};
    struct Step {
        const char* caption;
        bool enabled;
    };
    // Three clicks, so that the way back to on is covered as well as the first round.
    for (const Step step : {Step{"OFF", true}, Step{"ON", false}, Step{"OFF", true}}) {
        Click(1026);
        EXPECT_EQ(WindowText(W(1026)), QString::fromUtf8(step.caption));
        for (int id : osd) EXPECT_EQ(W(id)->isEnabled(), step.enabled) << id;
    }
    // The switch changes the window alone; the camera is told nothing.
    EXPECT_TRUE(ctrl_.Sent().empty());
    (void)dlg;
}

// --- file choice ---

TEST_F(KestruneDlgTest, FirmwareChoiceFollowsTheLoaderMark) {
    // With its slash this folder has 121 characters, and the file's name comes after it.
    const QString longFolder = QStringLiteral("/") + QString(120, QLatin1Char('f'));
    struct Case {
        bool loaderUpgrade;
        QString path;
        const char* refusal;  // nullptr: accepted
    };
    // Places are counted from 1 within the file's name, without its folder. In R2460AFL2.bin the L
    // is the 8th, which makes it a loader file. In R2460AF_2_L.bin places 8 to 10 hold "_2_" and
    // the L is the 11th, so it is not one. A short name such as a.bin has no L there and passes as
    // firmware.
    const Case cases[] = {
        {false, QStringLiteral("/fw/R2460AFL2.bin"), "Please select correct FW file."},   // 8th
        {false, QStringLiteral("/fw/R2460AF_L.bin"), "Please select correct FW file."},   // 9th
        {false, QStringLiteral("/fw/R2460AF_2L.bin"), "Please select correct FW file."},  // 10th
        {true, QStringLiteral("/fw/R2460AFL2.bin"), nullptr},
        {true, QStringLiteral("/fw/R2460AF_2_L.bin"), "Please select correct Loader file."},
        {true, QStringLiteral("/fw/a.bin"), "Please select correct Loader file."},
        {false, QStringLiteral("/fw/a.bin"), nullptr},
        {false, QStringLiteral("/fw/R2460AFl2.bin"), nullptr},  // lower case does not count
        {false, QStringLiteral("/LLLLLLLLLL/LR2460AF_2.bin"), nullptr},
        {false, longFolder + QStringLiteral("/R2460AF_V2.bin"), nullptr},  // no length limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + (c.loaderUpgrade ? " loader upgrade" : ""));
        // File and window are both renewed, so the saved path and the state of the tick box below
        // come from this case alone.
        QFile::remove(iniPath_);
        dlg_.reset();
        TestDlg& dlg = Dlg();
        if (c.loaderUpgrade) Click(1025);
        EXPECT_EQ(dlg.State().m_LoaderUpgrade, c.loaderUpgrade ? 1 : 0);
        // A path already on display, to show that a refusal leaves it standing. The load pass
        // shows the text but does not enable the tick box.
        dlg.State().m_FirmwarePath = "/shown/before.bin";
        dlg.UpdateData(false);

        // The answer the file dialog is to give. The choice is judged by its name: unlike at
        // start-up, no file has to exist under that path.
        dlg.files = {c.path};
        Click(1006);
        ASSERT_EQ(dlg.filters,
                  std::vector<QString>{QStringLiteral("Firmware Information File (*.bin)")});
        if (c.refusal) {
            ASSERT_EQ(dlg.messages.size(), 1u);
            EXPECT_EQ(dlg.messages[0].text, QString::fromUtf8(c.refusal));
            EXPECT_EQ(dlg.messages[0].style, MessageStyle::Refusal);
            EXPECT_EQ(WindowText(W(1005)), QStringLiteral("/shown/before.bin"));
            EXPECT_FALSE(W(1001)->isEnabled());
            EXPECT_EQ(Ini("Main"), "");
        } else {
            EXPECT_TRUE(dlg.messages.empty());
            EXPECT_EQ(WindowText(W(1005)), c.path);
            EXPECT_TRUE(W(1001)->isEnabled());
            // The path is saved at once when it is accepted, not when the window closes.
            EXPECT_EQ(Ini("Main"), c.path.toStdString());
        }
        // Choosing a file does not tick it, so the count of files to send stays at 0.
        EXPECT_FALSE(As<QCheckBox>(1001)->isChecked());
        EXPECT_EQ(WindowText(W(1020)), QStringLiteral("0"));
    }
}

TEST_F(KestruneDlgTest, CancelledOrLoaderChoice) {
    TestDlg& dlg = Dlg();
    // An empty optional stands for a dialog the operator cancelled. It changes nothing and raises
    // no message.
    dlg.files = {std::nullopt};
    Click(1006);
    EXPECT_EQ(WindowText(W(1005)), QString());
    EXPECT_FALSE(W(1001)->isEnabled());

    // The loader row is hidden, yet works: any name, key "FPGA".
    dlg.files = {QStringLiteral("/fw/anything.bit")};
    // Called directly, because the button of this row is hidden.
    dlg.OnBrowseLoader();
    // The last filter asked for; the cancelled choice before it has recorded one too.
    EXPECT_EQ(dlg.filters.back(), QStringLiteral("Firmware Information File (*.bit)"));
    EXPECT_EQ(WindowText(W(1009)), QStringLiteral("/fw/anything.bit"));
    EXPECT_TRUE(W(1008)->isEnabled());
    EXPECT_EQ(Ini("FPGA"), "/fw/anything.bit");
    EXPECT_TRUE(dlg.messages.empty());
}

TEST_F(KestruneDlgTest, APathTheSettingsFileCannotKeepIsRefused) {
    TestDlg& dlg = Dlg();
    // A value in the settings file ends with its line, so such a path could not be read back. Both
    // kinds of line break are tried: the first answer goes to the firmware choice, the second to
    // the loader choice.
    dlg.files = {QStringLiteral("/fw/new\nline/R2460B_V02.bin"), QStringLiteral("/fw/a\r.bit")};
    Click(1006);
    dlg.OnBrowseLoader();
    ASSERT_EQ(dlg.messages.size(), 2u);
    EXPECT_TRUE(dlg.messages[0].text.contains("line break"));
    EXPECT_EQ(WindowText(W(1005)), QString());
    EXPECT_EQ(WindowText(W(1009)), QString());
    // The refusal comes before the save, so no shortened path reaches the file.
    EXPECT_EQ(Ini("Main"), "");
    EXPECT_FALSE(W(1001)->isEnabled());
}

TEST_F(KestruneDlgTest, FileTicksDriveDownloadAndTheCount) {
    TestDlg& dlg = Dlg();
    dlg.files = {QStringLiteral("/fw/R2460AF_V2.bin")};
    // This choice enables the tick box, and without it the next click would do nothing.
    Click(1006);
    Click(1001);
    EXPECT_TRUE(W(1016)->isEnabled());
    EXPECT_EQ(WindowText(W(1020)), QStringLiteral("1"));
    dlg.files = {QStringLiteral("/fw/R2460AF_V3.bin")};  // a new choice keeps the tick
    Click(1006);
    EXPECT_TRUE(As<QCheckBox>(1001)->isChecked());
    EXPECT_EQ(WindowText(W(1020)), QStringLiteral("1"));
    Click(1001);
    EXPECT_FALSE(W(1016)->isEnabled());
    EXPECT_EQ(WindowText(W(1020)), QStringLiteral("0"));
}

// --- DVR session ---

TEST_F(KestruneDlgTest, ConnectMovesTheFocusToAMissingInput) {
    // The inputs given, the number of address fields filled and the control that must end up with
    // the focus.
    struct Case {
        const char* user;
        const char* password;
        int filledFields;
        int focus;
    };
    // The first row leaves both user and password empty and expects the user edit, so the user is
    // checked before the password. The last row fills three of the four address fields.
    const Case cases[] = {
        {"", "", 4, 1070},
        {"admin", "", 4, 1071},
        {"admin", "12345", 3, 1066},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        dlg_.reset();
        TestDlg& dlg = Dlg();
        As<QLineEdit>(1070)->setText(QString::fromUtf8(c.user));
        As<QLineEdit>(1071)->setText(QString::fromUtf8(c.password));
        auto* ip = As<ui::IpAddressEdit>(1066);
        for (int i = 0; i < c.filledFields; ++i) ip->Field(i)->setText(QStringLiteral("10"));
        Click(1063);
        // The address control is made of several edits, so the focus may be in one of its children
        // and not in the control itself.
        EXPECT_TRUE(dlg.focusWidget() == W(c.focus) || W(c.focus)->isAncestorOf(dlg.focusWidget()));
        // An address counts only as a whole: with three fields filled, the first has no value
        // either, although 10 was typed into it.
        EXPECT_EQ(ip->GetFields()[0].has_value(), c.filledFields == 4);
        EXPECT_TRUE(dlg.messages.empty());
        // The check comes before the login, so an incomplete input never reaches the DVR.
        EXPECT_TRUE(ctrl_.Calls().empty());
    }
}

// The text gives the number of looks as seconds, which holds as long as one look waits 1000 ms.
// Changing kConnectPollMs alone would make the message wrong.
const QString kLoginRanOut =
    QString::fromStdString("Fail to Connect to DVR\n\nThe login did not finish within " +
                           std::to_string(kLoginLooks) + " s.");

TEST_F(KestruneDlgTest, FailedLoginIsReportedByTheWorker) {
    TestDlg& dlg = Dlg();
    dlg.FillDvrAddress({192, 168, 0, 7}, 8000);
    // The click just starts the worker. Its message needs the UI thread, so nothing arrives until
    // the test processes events.
    Click(1063);
    // Nobody answers: after its looks the worker asks the window for its message, which says
    // what ran out.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dlg.messages.empty(); }));
    EXPECT_EQ(dlg.messages[0].text, kLoginRanOut);
    EXPECT_EQ(dlg.messages[0].style, MessageStyle::Worker);
    // One login and, up to the message, no logout: a failed attempt does not close a session it
    // never had.
    EXPECT_EQ(ctrl_.Calls(), std::vector<std::string>{"Login 192.168.0.7:8000 admin"});
    // One pause per look, all of them on the virtual clock, so the test does not wait them out in
    // real time.
    EXPECT_EQ(clock_.Sleeps(), std::vector<uint32_t>(kLoginLooks, kConnectPollMs));
}

TEST_F(KestruneDlgTest, ARefusedDvrKeyEndsTheConnectAttemptWithItsOneMessage) {
    TestDlg& dlg = Dlg();
    dlg.FillDvrAddress({192, 168, 0, 7}, 8000);
    const DvrKeyQuestion changed{"192.168.0.7", 8000,
                                 "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
                                 "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                 "/home/op/.config/kestrune/known_dvrs"};
    // The link tells of the changed key while the worker waits for the login, as it does.
    ctrl_.onLogin = [&] {
        // Runs the question on the UI thread while the worker stands still until it is answered.
        // This works because the test is processing events at that moment; the same call made from
        // the UI thread itself would block for good.
        QMetaObject::invokeMethod(
            &dlg.Host(), [&] { EXPECT_FALSE(dlg.ConfirmDvrKey(changed)); },
            Qt::BlockingQueuedConnection);
    };
    Click(1063);
    // Waits for the worker to end and not for the message, since the message appears while the
    // worker is still running. A second message from the worker would be counted below.
    ASSERT_TRUE(ProcessEventsUntil([&] { return dlg.RunningWorkers() == 0; }));
    ASSERT_EQ(dlg.messages.size(), 1u);
    EXPECT_EQ(dlg.messages[0].text, QString::fromStdString(ChangedKeyText(changed)));
    EXPECT_EQ(dlg.messages[0].style, MessageStyle::KeyChanged);
    EXPECT_EQ(clock_.NowMs(), 0u);  // no look of the login was waited out

    // The next attempt is a new one: it waits for the login, and says when it fails.
    ctrl_.onLogin = nullptr;
    Click(1063);
    ASSERT_TRUE(ProcessEventsUntil([&] { return dlg.RunningWorkers() == 0; }));
    // Messages are not cleared in between, so two in all means one per attempt: the refusal of the
    // first key does not silence the second failure.
    ASSERT_EQ(dlg.messages.size(), 2u);
    EXPECT_EQ(dlg.messages[1].text, kLoginRanOut);
    // The clock stood at 0 after the first attempt, so the whole time belongs to the second one.
    EXPECT_EQ(clock_.NowMs(), uint64_t{kLoginLooks} * kConnectPollMs);
}

TEST_F(KestruneDlgTest, DvrEventsShowInTheConnectionStatusLine) {
    TestDlg& dlg = Dlg();
    DvrEvents* sink = ctrl_.Sink();
    // The dialog registers itself as the receiver of the control's events, so the calls below take
    // the way real events do.
    ASSERT_EQ(sink, &dlg);
    sink->StatusChanged(1);
    EXPECT_EQ(WindowText(W(1072)), QStringLiteral("Login completed"));
    EXPECT_EQ(dlg.State().m_DvrStatus, 1);
    // A code without a text of its own: the line keeps the former text, while the stored status
    // still changes, to 255.
    sink->StatusChanged(9);
    EXPECT_EQ(WindowText(W(1072)), QStringLiteral("Login completed"));
    EXPECT_EQ(dlg.State().m_DvrStatus, 255);
    // The table's text first, then what it means.
    sink->ErrorOccurred(0xF0000002u);
    EXPECT_EQ(WindowText(W(1072)),
              QStringLiteral("#ERR_SOCKET_ERROR: the network connection to the DVR failed"));
}

TEST_F(KestruneDlgTest, DisconnectEnablesTheConnectionInputs) {
    TestDlg& dlg = Dlg();
    const int inputs[] = {1067, 1027, 1066, 1070, 1071, 1077};
    // Disabled by hand, as no connection was made here. A disconnect has to give back all six
    // whatever their state was.
    for (int id : inputs) W(id)->setEnabled(false);
    dlg.State().m_DvrConnected = 1;
    dlg.State().m_DvrPortOpen = 1;
    Click(1065);
    for (int id : inputs) EXPECT_TRUE(W(id)->isEnabled()) << id;
    // The order counts: the serial port is closed while the session is still there, and the logout
    // comes last.
    EXPECT_EQ(ctrl_.Calls(), (std::vector<std::string>{"CloseSerialPort", "Logout"}));
    EXPECT_EQ(dlg.State().m_DvrConnected, 0);
    EXPECT_EQ(dlg.State().m_DvrPortOpen, 0);
}

TEST_F(KestruneDlgTest, DvrPortChoiceSwitchesTheIdList) {
    TestDlg& dlg = Dlg();
    auto* ids = As<QComboBox>(1027);
    Pick(1027, QStringLiteral("7"));
    // Chosen so that the switch to CoC has something to change: it sets Rev2.0 again by itself.
    Click(1073);  // Rev1.0
    Pick(1067, QStringLiteral("COM1"));
    Pick(1067, QStringLiteral("CoC"));
    EXPECT_EQ(WindowText(W(1076)), QStringLiteral("Channel"));
    ASSERT_EQ(ids->count(), 16);
    EXPECT_EQ(ids->itemText(15), QStringLiteral("CH16"));
    EXPECT_EQ(ids->currentText(), QStringLiteral("CH1"));
    EXPECT_TRUE(As<QAbstractButton>(1074)->isChecked());
    EXPECT_EQ(dlg.State().m_Rs485Id, 7);  // a selection by program is no choice of the operator

    Pick(1027, QStringLiteral("CH7"));
    // A channel's text is no number, so picking one sets the ID to 0, the value the camera
    // commands refuse.
    EXPECT_EQ(dlg.State().m_Rs485Id, 0);

    Click(1073);
    Pick(1067, QStringLiteral("COM2"));
    EXPECT_EQ(WindowText(W(1076)), QStringLiteral("RS485ID"));
    ASSERT_EQ(ids->count(), 255);
    EXPECT_EQ(ids->currentText(), QStringLiteral("1"));
    // Going back to a COM port leaves the model choice alone, unlike the change to CoC.
    EXPECT_TRUE(As<QAbstractButton>(1073)->isChecked());
    // The refilled list shows "1", but the ID stays 0 until the operator picks an item.
    EXPECT_EQ(dlg.State().m_Rs485Id, 0);
    Pick(1027, QStringLiteral("200"));
    EXPECT_EQ(dlg.State().m_Rs485Id, 200);
}

// --- download ---

TEST_F(KestruneDlgTest, DownloadRefusesWithoutALink) {
    TestDlg& dlg = Dlg();
    // No file exists under this path, yet the message is about the link: the link is checked
    // before the file is read.
    dlg.files = {QStringLiteral("/fw/R2460AF_V2.bin")};
    Click(1006);
    Click(1001);
    Click(1016);
    ASSERT_EQ(dlg.messages.size(), 1u);
    EXPECT_EQ(dlg.messages[0].text,
              QStringLiteral(
                  "DVR is not Connected!\n\nPlease Use the Connect button to access the DVR."));
    EXPECT_EQ(dlg.messages[0].style, MessageStyle::Refusal);
    // Download stays available, so the operator can connect and try again.
    EXPECT_TRUE(W(1016)->isEnabled());
    EXPECT_TRUE(ctrl_.Sent().empty());
}

TEST_F(KestruneDlgTest, DownloadRefusesAnEmptyImageAndSendsNothing) {
    const QString image = dir_.filePath(QStringLiteral("R2460AF_V2.bin"));
    {
        QFile file(image);
        // Creates a file of no bytes. The block around it closes the file before the download
        // reads it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    TestDlg& dlg = Dlg();
    dlg.files = {image};
    Click(1006);
    Click(1001);
    // The two flags stand in for a session with an open port, which gets the download past its
    // check of the link.
    dlg.State().m_DvrConnected = 1;
    dlg.State().m_DvrPortOpen = 1;
    Click(1016);
    ASSERT_EQ(dlg.messages.size(), 1u);
    EXPECT_EQ(dlg.messages[0].text, QString::fromStdString(EmptyImageMessage(image.toStdString())));
    EXPECT_EQ(dlg.messages[0].style, MessageStyle::Refusal);
    // The refusal comes before the download is marked as running, so no control is left locked.
    EXPECT_EQ(dlg.State().m_Downloading, 0);
    EXPECT_TRUE(ctrl_.Sent().empty());
}

TEST_F(KestruneDlgTest, DownloadRunsOnAWorkerAndGivesTheControlsBack) {
    const QString image = dir_.filePath(QStringLiteral("R2460AF_V2.bin"));
    {
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Long enough to need more than one block. The scope ends here so that the data is on disk
        // before the worker opens the file.
        file.write(QByteArray(2500, '\x01'));
    }
    TestDlg& dlg = Dlg();
    dlg.files = {image};
    Click(1006);
    Click(1001);
    dlg.State().m_DvrConnected = 1;
    dlg.State().m_DvrPortOpen = 1;  // no camera type learned, Rev2.0: sent without replies

    Click(1016);
    // Read before any event is processed: the click's handler itself marks the download and locks
    // the controls before it returns, which leaves no gap for a second click.
    EXPECT_EQ(dlg.State().m_Downloading, 1);
    for (int id : {1016, 1017, 1001}) EXPECT_FALSE(W(id)->isEnabled()) << id;
    // The ending gives the controls back one by one: wait for the worker to have returned.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return dlg.State().m_Downloading == 0 && dlg.RunningWorkers() == 0; }));

    EXPECT_EQ(WindowText(W(1018)), QStringLiteral("Firmware transfer is complete!"));
    EXPECT_EQ(As<QProgressBar>(1015)->value(), 100);
    // The counter of files sent, beside the 1 that the tick put in 1020 as the number to send.
    EXPECT_EQ(WindowText(W(1019)), QStringLiteral("1"));
    for (int id : {1016, 1017, 1001}) EXPECT_TRUE(W(id)->isEnabled()) << id;
    // Three handshakes, header, address, three blocks and the trailer.
    EXPECT_EQ(ctrl_.Sent().size(), 9u);
    EXPECT_TRUE(dlg.messages.empty());
}

// --- window menu and closing ---

TEST_F(KestruneDlgTest, WindowMenuEndsWithTheAboutItem) {
    TestDlg& dlg = Dlg();
    const QList<QAction*> actions = dlg.SystemMenu()->actions();
    // Has to end the test if it fails, as the next line takes the last item but one.
    ASSERT_GE(actions.size(), 2);
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    EXPECT_EQ(actions.back()->text(), QStringLiteral("&About Kestrune..."));
    actions.back()->trigger();
    // TestDlg counts the request and opens no box, so the About box itself is built separately
    // below.
    EXPECT_EQ(dlg.aboutRuns, 1);

    CAboutDlg about(&dlg.Host());
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Kestrune"));
    // show() returns at once, whereas exec() would keep the test inside the box until someone
    // closed it.
    about.show();
    // Widgets are named ctl_ and their number, and the OK button has number 1.
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("ctl_1"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST_F(KestruneDlgTest, ClosingLogsOutEvenWhenNeverConnected) {
    TestDlg& dlg = Dlg();
    dlg.show();
    EXPECT_TRUE(dlg.close());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Logout is called without asking whether there is a session. The serial port, never opened,
    // is not closed.
    EXPECT_EQ(ctrl_.Calls(), std::vector<std::string>{"Logout"});
}

TEST_F(KestruneDlgTest, ClosingReleasesAWorkerThatWaitsOnTheWindow) {
    TestDlg& dlg = Dlg();
    dlg.show();
    dlg.FillDvrAddress({10, 0, 0, 1}, 80);
    Click(1063);
    // The worker's first act is a call on the UI thread (it takes the login values there),
    // which cannot run before this thread returns to its event loop: the window closes first.
    dlg.close();  // returns only once the worker is joined
    EXPECT_TRUE(dlg.State().m_ShuttingDown);
    // auto makes a copy here, so begin() and end() below belong to the same container.
    const auto calls = ctrl_.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Logout"), calls.end());
    QCoreApplication::processEvents();  // a request still queued does not run any more
    // A login broken off by closing ends without a message, since no window is left to show it.
    EXPECT_TRUE(dlg.messages.empty());
}

}  // namespace
}  // namespace kes::test
