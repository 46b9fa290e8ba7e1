// The service panel over the direct serial link: the window with --service and a
// kestrune-camsim on a pseudo-terminal as the camera on the bus.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QRadioButton>
#include <QTemporaryDir>
#include <cctype>
#include <functional>

#include "E2eSupport.h"
#include "UiTestSupport.h"
#include "core/Clock.h"
#include "tests/TestNames.h"

namespace kes::e2e {
namespace {

constexpr int kAnswerMs = 10000;  // a bound for what takes milliseconds
// After a press has returned, its answer is in the receive ring or lost: a bound for handing it
// on, well above the milliseconds it takes even on a loaded machine with sanitized builds.
constexpr int kPressAnswerMs = 10000;

class ServicePanelTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(false); }
    // The port is the camera's pty, or the same pty served by ser2net over RFC 2217.
    void Open(bool throughDeviceServer,
              const std::string& camera = "id=1,type=M,form=A,model=0,hw=7,lens=0x34") {
        test::TestApp();
        std::string error;
        ASSERT_TRUE(camera_.Start({camera}, {}, &error)) << error;
        port_ = camera_.Device();
        if (throughDeviceServer) {
            ASSERT_TRUE(server_.Start(dir_.path().toStdString(), camera_.Device(),
                                      DeviceServer::Kind::kRfc2217, &error))
                << error;
            port_ = server_.Url();
        }
        DirectLinkOptions direct;
        direct.servicePanel = true;
        direct.extraPorts = {port_};
        dlg_ = std::make_unique<E2eDlg>(ctrl_, clock_, AppSettings{}, dir_.filePath("Fw_Path.ini"),
                                        nullptr, test::IsolatedDirectLink(direct));
        dlg_->show();
    }
    void TearDown() override {
        dlg_.reset();
        EXPECT_EQ(PlainThreadCount(), 1) << "a thread was left behind";
    }
    QString Text(int id) { return static_cast<QLabel*>(dlg_->Control(id))->text(); }
    void Click(int id) {
        auto* button = static_cast<QAbstractButton*>(dlg_->Control(id));
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << id;
        button->click();
    }
    // A panel command that reads an answer, pressed until done() holds (at most three times).
    // Each press opens the port, waits the camera's pause and closes it; an answer later than
    // the pause, or a port the device server has not yet let go of since the last press, is
    // dropped without a word, as the panel does with a real camera. On a loaded machine the
    // simulator and ser2net are sometimes that late, and the operator would press again.
    ::testing::AssertionResult PressUntil(int id, const std::function<bool()>& done) {
        for (int press = 1; press <= 3; ++press) {
            Click(id);
            if (WaitUntil(done, kPressAnswerMs)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no answer after three presses of " << id;
    }

    QTemporaryDir dir_;
    CameraSimulator camera_;
    DeviceServer server_;
    std::string port_;
    test::FakeSerialPortCtrl ctrl_;
    RealClock clock_;
    std::unique_ptr<E2eDlg> dlg_;
};

class ServicePanelPortTest : public ServicePanelTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { Open(GetParam()); }
};

TEST_P(ServicePanelPortTest, SetsAndReadsTheCamera) {
    auto* ports = static_cast<QComboBox*>(dlg_->Control(1000));
    ASSERT_TRUE(ports->isVisible());
    EXPECT_EQ(ports->currentText().toStdString(), port_);

    // The version tells the camera type, which names the model variants.
    ASSERT_TRUE(PressUntil(1044, [&] { return Text(1018).contains("Loader"); }))
        << Text(1018).toStdString();
    EXPECT_EQ(dlg_->State().m_CameraType.load(), 2);

    static_cast<QRadioButton*>(dlg_->Control(1034))->setChecked(true);  // D-IR-25Hz(AF)
    ASSERT_TRUE(PressUntil(1035, [&] { return !Text(1061).isEmpty() && Text(1061) != "Static"; }));
    EXPECT_EQ(Text(1061), "D-AF-IR-25Hz");

    ASSERT_TRUE(PressUntil(1051, [&] { return Text(1052) == "7.3.4"; }))
        << Text(1052).toStdString();
    EXPECT_EQ(dlg_->State().m_LocalPortOpen.load(), 0);
    EXPECT_TRUE(ports->isEnabled());
    EXPECT_TRUE(dlg_->messages.empty());
}

INSTANTIATE_TEST_SUITE_P(LocalAndDeviceServer, ServicePanelPortTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rfc2217" : "Pty"; });

// A port held elsewhere: the panel's button says that nothing was sent and why; while an
// operation is flagged the port's own refusal says it instead, once.
TEST_F(ServicePanelTest, APortHeldElsewhereIsSaidOnce) {
    CSerialPort other;
    ASSERT_TRUE(other.Open(camera_.Device(), 19200, 0)) << other.LastError();
    Click(1056);
    ASSERT_EQ(dlg_->messages.size(), 1u);
    EXPECT_NE(dlg_->messages[0].find(" could not be opened"), std::string::npos)
        << dlg_->messages[0];
    dlg_->State().m_ReadingVersion = 1;
    Click(1056);
    ASSERT_EQ(dlg_->messages.size(), 2u);
    EXPECT_EQ(dlg_->messages[1], "!Fail Open COMPORT");
    dlg_->State().m_ReadingVersion = 0;
    Click(1051);
    ASSERT_EQ(dlg_->messages.size(), 3u);
    EXPECT_NE(dlg_->messages[2].find(" could not be opened"), std::string::npos)
        << dlg_->messages[2];
    EXPECT_EQ(dlg_->State().m_ReadingInfo.load(), 0);
    other.Close();
}

TEST_F(ServicePanelTest, ReadVersionSaysWhenThePortIsGoneAndClearsTheOldVersion) {
    ASSERT_TRUE(PressUntil(1044, [&] { return Text(1018).contains("Loader"); }))
        << Text(1018).toStdString();
    // The adapter goes: its device disappears with the simulator.
    camera_.Process().Kill();
    ASSERT_TRUE(
        WaitUntil([&] { return !QFileInfo::exists(QString::fromStdString(port_)); }, kAnswerMs));
    Click(1044);
    ASSERT_EQ(dlg_->messages.size(), 1u);
    EXPECT_NE(dlg_->messages[0].find("The serial port " + port_ + " could not be opened"),
              std::string::npos)
        << dlg_->messages[0];
    EXPECT_EQ(Text(1018), QString());
    EXPECT_EQ(dlg_->State().m_LocalPortOpen.load(), 0);
    EXPECT_TRUE(dlg_->Control(1000)->isEnabled());
}

TEST_F(ServicePanelTest, RefusesWithoutACameraOrAPort) {
    dlg_->State().m_Rs485Id = 0;
    dlg_->State().m_InfoText = "1.2.3";
    dlg_->UpdateData(false);
    dlg_->OnReadInfo();
    dlg_->OnAf();
    EXPECT_EQ(dlg_->messages,
              (std::vector<std::string>{"Please select a 485ID", "Please select a 485ID"}));
    EXPECT_EQ(dlg_->State().m_InfoText, "1.2.3");
    EXPECT_EQ(dlg_->State().m_ReadingInfo.load(), 0);
}

// A camera that answers late: each command's answer just inside the pause the port stays open
// for, and just outside it, as far as real time allows (the exact edges are tried in virtual
// time, tests/camera/AnswerWindowTest.cpp). The port closes 300 ms after Read Version's frame,
// 400 ms after the model's read-back (90 60), 500 ms after 90 40 and 300 ms after 90 50.
struct LateAnswerRow {
    const char* name;
    const char* delays;  // of the camera, a type M with model 0, hw 7, lens 0x34
    int button;
    int label;
    QString shown;  // the label once the answers are read; empty: the answer never came
};

void PrintTo(const LateAnswerRow& r, std::ostream* os) { *os << r.name; }

class ServicePanelLateTest : public ServicePanelTest,
                             public ::testing::WithParamInterface<LateAnswerRow> {
  protected:
    void SetUp() override {
        Open(false, std::string("id=1,type=M,form=A,model=0,hw=7,lens=0x34,") + GetParam().delays);
    }
};

const LateAnswerRow kLateAnswers[] = {
    {"read version inside", "version-delay=200", 1044, 1018, "Main - v1.2.3 ,   Loader - v1.0.4M"},
    {"read version outside", "version-delay=500", 1044, 1018, ""},
    {"model read-back inside", "service-delay=300", 1035, 1061, "D-AF-IR-25Hz"},
    {"model read-back outside", "service-delay=600", 1035, 1061, ""},
    {"read info, H/W inside", "service-delay=350/0", 1051, 1052, "7.3.4"},
    {"read info, H/W outside", "service-delay=700/0", 1051, 1052, ""},
    {"read info, Lens inside", "service-delay=0/180", 1051, 1052, "7.3.4"},
    {"read info, Lens outside", "service-delay=0/500", 1051, 1052, "7."},
};

TEST_P(ServicePanelLateTest, AnswersCountWhileThePortIsOpen) {
    const LateAnswerRow& row = GetParam();
    if (row.button == 1035) {
        // The version (at once) tells the camera type, which names the model variant.
        Click(1044);
        ASSERT_TRUE(WaitUntil([&] { return Text(1018).contains("Loader"); }, kAnswerMs));
        static_cast<QRadioButton*>(dlg_->Control(1034))->setChecked(true);  // D-IR-25Hz(AF)
    }
    Click(row.button);
    EXPECT_EQ(dlg_->State().m_LocalPortOpen.load(), 0);
    if (row.shown.isEmpty()) {
        // Closed, the port hears nothing more: a late answer has nowhere to arrive.
        WaitUntil([] { return false; }, 800);
        const QString shown = Text(row.label);
        EXPECT_FALSE(shown.contains("Loader") || shown == "D-AF-IR-25Hz" || shown.contains('.'))
            << shown.toStdString();
    } else {
        EXPECT_TRUE(WaitUntil([&] { return Text(row.label) == row.shown; }, kAnswerMs))
            << Text(row.label).toStdString();
        if (row.shown == "7.") {  // nothing completes the text later
            WaitUntil([] { return false; }, 800);
            EXPECT_EQ(Text(row.label), row.shown);
        }
    }
    EXPECT_TRUE(dlg_->messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, ServicePanelLateTest, ::testing::ValuesIn(kLateAnswers),
                         test::RowName());

}  // namespace
}  // namespace kes::e2e
