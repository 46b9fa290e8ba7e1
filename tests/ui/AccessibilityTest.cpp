// The window as a screen reader and automation see it: through Qt's accessibility interfaces.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>

#include "UiTestSupport.h"
#include "camera/FirmwareDownload.h"
#include "ui/OutputLabelAccess.h"

namespace kes::test {
namespace {

class AccessibilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestApp();
        ASSERT_TRUE(dir_.isValid());
        dlg_ = std::make_unique<TestDlg>(ctrl_, clock_, AppSettings{"13579", {}},
                                         dir_.filePath(QStringLiteral("Fw_Path.ini")));
        dlg_->show();
    }
    QAccessibleInterface* Access(int id) {
        return QAccessible::queryAccessibleInterface(dlg_->Control(id));
    }
    QString Name(int id) { return Access(id)->text(QAccessible::Name); }
    // Toggles a check box as automation does: its toggle action, no mouse.
    void ToggleThroughTheTree(int id) {
        QAccessibleActionInterface* actions = Access(id)->actionInterface();
        ASSERT_NE(actions, nullptr);
        actions->doAction(QAccessibleActionInterface::toggleAction());
    }

    void NamesOfVisibleControls(QWidget* window);

    QTemporaryDir dir_;
    FakeSerialPortCtrl ctrl_;
    VirtualClock clock_;
    std::unique_ptr<TestDlg> dlg_;
};

TEST_F(AccessibilityTest, EveryVisibleControlHasAName) {
    // The window as it starts, and with its service panel shown.
    TestDlg service(ctrl_, clock_, AppSettings{}, dir_.filePath(QStringLiteral("Other.ini")),
                    nullptr, IsolatedDirectLink({true, {"/dev/ttyUSB0"}, {}}));
    service.show();
    for (QWidget* window :
         {static_cast<QWidget*>(&dlg_->Host()), static_cast<QWidget*>(&service.Host())}) {
        SCOPED_TRACE(window == &dlg_->Host() ? "main form" : "service panel");
        NamesOfVisibleControls(window);
    }
}

void AccessibilityTest::NamesOfVisibleControls(QWidget* window) {
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            if (!child || child->state().invisible) continue;
            const auto* widget = qobject_cast<QWidget*>(child->object());
            // The parts inside a composite control (the address field's four edits) are named
            // by the control around them.
            if (widget && widget->parentWidget() == window) {
                EXPECT_FALSE(child->text(QAccessible::Name).isEmpty())
                    << widget->objectName().toStdString() << " "
                    << widget->metaObject()->className();
            }
            walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(window));
}

TEST_F(AccessibilityTest, OutputTextsAreReadAsTheyChange) {
    SessionState& s = dlg_->State();
    s.m_StatusText = kUpgradeCompleteText;
    s.m_ConnectionStatus = "Serial port opened";
    s.m_FileIndexText = "1";
    s.m_FileTotalText = "2";
    dlg_->UpdateData(false);
    EXPECT_EQ(Name(1018), QString::fromUtf8(kUpgradeCompleteText));
    EXPECT_EQ(Name(1072), QStringLiteral("Serial port opened"));
    EXPECT_EQ(Name(1019), QStringLiteral("1"));
    EXPECT_EQ(Name(1020), QStringLiteral("2"));
    EXPECT_EQ(Access(1018)->text(QAccessible::Description), QStringLiteral("Status"));
    // Nothing shown: read as empty, not as if the line said its role.
    s.m_StatusText.clear();
    dlg_->UpdateData(false);
    EXPECT_EQ(Name(1018), QStringLiteral("Status: empty"));
    EXPECT_EQ(Access(1018)->text(QAccessible::Value), QString());
}

// A text longer than the status line: cut in the middle on screen, so that the file's name
// stays in sight, and whole in the tooltip and for a screen reader.
TEST_F(AccessibilityTest, ALongStatusTextIsShownWhole) {
    const std::string path =
        "/home/technician/Downloads/site-visit-2026-12-18/firmware releases/R2460B__v1-final.bin";
    dlg_->State().m_StatusText = "Can't Open the File '" + path + "'";
    dlg_->UpdateData(false);
    auto* label = qobject_cast<ui::OutputLabel*>(dlg_->Control(1018));
    ASSERT_NE(label, nullptr);
    const QString whole = QString::fromStdString(dlg_->State().m_StatusText);
    (void)label->grab();  // painted as on screen
    ASSERT_TRUE(label->Elided());
    const QString shown = label->ShownText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Can't Open"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("-final.bin'"))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    EXPECT_EQ(label->toolTip(), whole);
    EXPECT_EQ(Access(1018)->text(QAccessible::Description), whole);
    EXPECT_EQ(Name(1018), whole);
    // A text that fits is shown as it is, with no tooltip.
    dlg_->State().m_StatusText = "Ready";
    dlg_->UpdateData(false);
    (void)label->grab();
    EXPECT_FALSE(label->Elided());
    EXPECT_EQ(label->toolTip(), QString());
    EXPECT_EQ(Access(1018)->text(QAccessible::Description), QStringLiteral("Status"));
}

TEST_F(AccessibilityTest, NoTwoControlsOfTheServicePanelAreReadAlike) {
    TestDlg service(ctrl_, clock_, AppSettings{}, dir_.filePath(QStringLiteral("Other.ini")),
                    nullptr, IsolatedDirectLink({true, {"/dev/ttyUSB0"}, {}}));
    service.show();
    // What a screen reader says of each control that takes the focus: its name and description.
    std::map<QString, QString> heard;  // case-folded name -> object name
    for (QWidget* w :
         service.Host().findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!w->isVisibleTo(&service.Host()) || !(w->focusPolicy() & Qt::TabFocus) ||
            !w->objectName().startsWith(QStringLiteral("ctl_"))) {
            continue;
        }
        const QString name = QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
        const auto [at, fresh] = heard.emplace(name.toCaseFolded(), w->objectName());
        EXPECT_TRUE(fresh) << w->objectName().toStdString() << " and " << at->second.toStdString()
                           << " are both read as \"" << name.toStdString() << "\"";
    }
    struct Row {
        int id;
        const char* name;
        const char* description;
    };
    const Row rows[] = {
        {1035, "Set model variant", "Model Variant"},
        {1048, "Set BOX variant", "BOX"},
        {1043, "Set hardware version", "Hardware Version"},
        {1044, "Read Version over the serial port", "Model Variant"},
        {1017, "Read Version over the DVR", "Upgrade Status"},
        {1056, "INDOOR", "Image"},
        {1049, "H/W", "Hardware Version"},
    };
    for (const Row& r : rows) {
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(service.Control(r.id));
        EXPECT_EQ(access->text(QAccessible::Name), QString::fromUtf8(r.name)) << r.id;
        EXPECT_EQ(access->text(QAccessible::Description), QString::fromUtf8(r.description)) << r.id;
    }
    // The main form has one Read Version: its caption names it.
    EXPECT_EQ(Name(1017), QStringLiteral("Read Version"));
}

TEST_F(AccessibilityTest, CheckBoxesToggledThroughTheTreeRunTheirHandlers) {
    // The OSD switch: the keys come on, and the name follows the caption.
    ToggleThroughTheTree(1026);
    EXPECT_TRUE(dlg_->Control(1007)->isEnabled());
    EXPECT_EQ(Name(1026), QStringLiteral("OFF"));
    ToggleThroughTheTree(1026);
    EXPECT_FALSE(dlg_->Control(1007)->isEnabled());
    EXPECT_EQ(Name(1026), QStringLiteral("ON"));

    // "Send firmware file": Download and the counter follow.
    dlg_->files = {QStringLiteral("/fw/R2460B_V02.bin")};
    QTest::mouseClick(dlg_->Control(1006), Qt::LeftButton);
    ASSERT_TRUE(dlg_->Control(1001)->isEnabled());
    ToggleThroughTheTree(1001);
    EXPECT_TRUE(dlg_->Control(1016)->isEnabled());
    EXPECT_EQ(Name(1020), QStringLiteral("1"));

    ToggleThroughTheTree(1025);
    EXPECT_EQ(dlg_->State().m_LoaderUpgrade.load(), 1);
}

TEST_F(AccessibilityTest, TabEntersARadioGroupOnItsCheckedButton) {
    // Model Select starts on Rev2.0 (1074); the password box comes before it in Tab order.
    dlg_->Control(1071)->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(dlg_->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dlg_->focusWidget(), dlg_->Control(1074));
    QTest::mouseClick(dlg_->Control(1073), Qt::LeftButton);
    EXPECT_TRUE(dlg_->Control(1073)->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(dlg_->Control(1074)->focusPolicy() & Qt::TabFocus);
}

TEST_F(AccessibilityTest, IdListDropsDownToTheTemplatesHeight) {
    auto* ids = static_cast<QComboBox*>(dlg_->Control(1027));
    ids->showPopup();
    QWidget* popup = ids->view()->window();
    ASSERT_TRUE(popup->isVisible());
    // 72 dialog units: a handful of the 255 IDs, never the screen's height.
    EXPECT_LT(popup->height(), ids->screen()->availableGeometry().height() / 2);
    EXPECT_LE(ids->maxVisibleItems(), 10);
    ids->hidePopup();
}

TEST_F(AccessibilityTest, ClosingDuringAnUpgradeAsksFirst) {
    dlg_->State().m_Downloading = 1;
    dlg_->closeAnswer = false;
    dlg_->close();
    EXPECT_EQ(dlg_->closeQuestions, 1);
    EXPECT_TRUE(dlg_->isVisible());
    dlg_->closeAnswer = true;
    dlg_->close();
    EXPECT_EQ(dlg_->closeQuestions, 2);
    EXPECT_FALSE(dlg_->isVisible());

    // Without an upgrade nobody is asked.
    dlg_->State().m_Downloading = 0;
    dlg_->show();
    dlg_->close();
    EXPECT_EQ(dlg_->closeQuestions, 2);
}

}  // namespace
}  // namespace kes::test
