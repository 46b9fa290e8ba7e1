// The whole chain on loopback: the window and its DVR link control, a kestrune-dvrd process,
// and simulated cameras (on the daemon's own simulated bus, or a kestrune-camsim process on a
// pseudo-terminal that the daemon opens as its serial port). The dialog runs on the real
// clock, so these runs take the protocol's own pauses; images are kept to two or three blocks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

#include "E2eSupport.h"
#include "UiTestSupport.h"
#include "dvr/DvrSession.h"
#include "ui/WindowText.h"

namespace kes::e2e {
namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "24680";

// Bounds of the waits, well above what each step takes: the connect worker needs about 3 s,
// a reply a few ms, an acknowledged upgrade of two blocks about 6 s, a blind one about 22 s.
constexpr int kConnectMs = 20000;
constexpr int kReplyMs = 30000;
constexpr int kUpgradeMs = 60000;

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += "[" + t + "] ";
    return all;
}

class EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kes::test::TestApp();
        ASSERT_TRUE(dir_.isValid());
    }

    std::string Path(const char* name) const {
        return dir_.filePath(QString::fromUtf8(name)).toStdString();
    }

    ::testing::AssertionResult StartDaemon(const std::vector<DaemonPort>& ports) {
        std::string error;
        if (daemon_.Start(dir_.path().toStdString(), kUser, kPassword, ports, &error,
                          kLightLoginIterations))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << error;
    }
    ::testing::AssertionResult StartCamera(const std::string& description) {
        std::string error;
        if (camsim_.Start({description}, dir_.path().toStdString(), &error))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << error;
    }
    // A window that knows the daemon's key, as after its first connection.
    Station& NewStation() {
        station_ =
            std::make_unique<Station>(dir_.filePath(QStringLiteral("Fw_Path.ini")), kPassword);
        if (daemon_.Port() != 0) {
            EXPECT_TRUE(station_->Trust(daemon_.Port(), daemon_.Fingerprint()));
        }
        return *station_;
    }
    ::testing::AssertionResult Connect() {
        if (station_->Connect(daemon_.Port(), kConnectMs) &&
            station_->Dlg().State().m_DvrPortOpen == 1) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "not connected; messages " << Joined(station_->Dlg().messages)
               << "\ndaemon: " << daemon_.Process().Text(ChildProcess::Stream::Err);
    }
    bool StatusBecomes(const std::string& text) {
        return WaitUntil([&] { return station_->Dlg().State().m_StatusText == text; }, kReplyMs);
    }
    std::string Status() const { return station_->Dlg().State().m_StatusText; }
    int Progress() const {
        return static_cast<QProgressBar*>(station_->Control(ctl::kProgress))->value();
    }
    // After every download, whatever its outcome, the operator can go on.
    void ExpectDownloadControlsEnabled() const {
        for (int id : {ctl::kDownload, ctl::kReadVersion, ctl::kUseFirmware})
            EXPECT_TRUE(station_->Control(id)->isEnabled()) << "control " << id;
    }
    // What the camera simulator received is the file, byte for byte.
    void ExpectCameraReceived(const std::vector<uint8_t>& sent) {
        const auto image = camsim_.WaitForImage(kReplyMs);
        ASSERT_TRUE(image) << camsim_.Process().Text(ChildProcess::Stream::Out)
                           << camsim_.Process().Text(ChildProcess::Stream::Err);
        EXPECT_EQ(image->camera, 1u);
        EXPECT_EQ(image->address, 0x4000u);
        EXPECT_EQ(image->length, sent.size());
        EXPECT_TRUE(image->accepted);  // the camera's own check of sum (and model code)
        const auto saved = ReadFileBytes(image->file);
        ASSERT_TRUE(saved) << image->file;
        EXPECT_TRUE(*saved == sent) << "the received image differs from the file sent";
    }

    QTemporaryDir dir_;
    // Torn down in reverse: the window first, then the daemon, then the camera.
    CameraSimulator camsim_;
    DvrDaemon daemon_;
    std::unique_ptr<Station> station_;
};

TEST_F(EndToEndTest, ConnectShowsTheVersionTextAndTypeOfTheCamera) {
    ASSERT_TRUE(StartDaemon({{2, "", {"id=1,type=M,form=B,version=10.2.3,loader=104"}}}));
    NewStation();
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(StatusBecomes("Main - v10.2.3 ,   Loader - v104M")) << Status();
    const SessionState& s = station_->Dlg().State();
    EXPECT_EQ(s.m_CameraType, 2);
    EXPECT_EQ(s.m_DvrConnected, 1);
    EXPECT_EQ(ui::WindowText(station_->Control(ctl::kConnectionStatus)),
              QStringLiteral("Serial port opened"));
    for (int id : kConnectionInputs) EXPECT_FALSE(station_->Control(id)->isEnabled()) << id;
    EXPECT_TRUE(station_->Dlg().messages.empty()) << Joined(station_->Dlg().messages);
}

TEST_F(EndToEndTest, ReadVersionReachesACameraOnAPseudoTerminalBehindTheDaemon) {
    ASSERT_TRUE(StartCamera("id=3,type=D,form=A,version=3.0.1,loader=2.0.5"));
    ASSERT_TRUE(StartDaemon({{2, camsim_.Device(), {}}}));
    Station& station = NewStation();
    ASSERT_TRUE(station.Pick(ctl::kRs485IdList, QStringLiteral("3")));
    ASSERT_TRUE(Connect());
    const std::string text = "Main - v3.0.1 ,   Loader - v2.0.5D";
    ASSERT_TRUE(StatusBecomes(text)) << Status();
    EXPECT_EQ(station.Dlg().State().m_CameraType, 3);

    // Pressed again: the line is blank until the camera's answer has come back.
    station.Click(ctl::kReadVersion);
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(StatusBecomes(text)) << Status();
    EXPECT_TRUE(station.Dlg().messages.empty()) << Joined(station.Dlg().messages);
}

TEST_F(EndToEndTest, AcknowledgedUpgradeOfATypeBCamera) {
    ASSERT_TRUE(StartCamera("id=1,type=B,form=A,version=2.1.7,loader=1.0.3"));
    ASSERT_TRUE(StartDaemon({{2, camsim_.Device(), {}}}));
    Station& station = NewStation();
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitUntil([&] { return station.Dlg().State().m_CameraType == 1; }, kReplyMs));

    const std::string path = Path("R2460B_V02.bin");
    const auto image = WriteImage(path, 2000, 1);
    ASSERT_FALSE(image.empty());
    station.ChooseFirmware(QString::fromStdString(path));
    ASSERT_TRUE(station.Control(ctl::kDownload)->isEnabled());
    ASSERT_TRUE(station.Download(kUpgradeMs)) << Status();

    EXPECT_EQ(Status(), "Firmware upgrade is complete!");
    EXPECT_TRUE(station.Dlg().messages.empty()) << Joined(station.Dlg().messages);
    EXPECT_EQ(Progress(), 100);
    ExpectDownloadControlsEnabled();
    ExpectCameraReceived(image);
}

// The daemon's port leads to a device server (ser2net, Telnet with Com Port Control), which
// serves the camera's line.
TEST_F(EndToEndTest, AcknowledgedUpgradeThroughADeviceServerBehindTheDaemon) {
    ASSERT_TRUE(StartCamera("id=1,type=B,form=A,version=2.1.7,loader=1.0.3"));
    DeviceServer server;
    std::string error;
    ASSERT_TRUE(server.Start(dir_.path().toStdString(), camsim_.Device(),
                             DeviceServer::Kind::kRfc2217, &error))
        << error;
    ASSERT_TRUE(StartDaemon({{2, server.Url(), {}}}));
    Station& station = NewStation();
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitUntil([&] { return station.Dlg().State().m_CameraType == 1; }, kReplyMs));

    const std::string path = Path("R2460B_V02.bin");
    const auto image = WriteImage(path, 2000, 2);
    ASSERT_FALSE(image.empty());
    station.ChooseFirmware(QString::fromStdString(path));
    ASSERT_TRUE(station.Download(kUpgradeMs)) << Status();
    EXPECT_EQ(Status(), "Firmware upgrade is complete!");
    EXPECT_TRUE(station.Dlg().messages.empty()) << Joined(station.Dlg().messages);
    ExpectCameraReceived(image);
}

TEST_F(EndToEndTest, BlindUpgradeOnACoaxChannel) {
    // A coax camera reads no version text; it checks the model code of a "P...AF" image.
    ASSERT_TRUE(StartCamera("id=1,type=none,form=A,expect=1100"));
    ASSERT_TRUE(StartDaemon({{11, camsim_.Device(), {}}}));
    Station& station = NewStation();
    ASSERT_TRUE(station.Pick(ctl::kDvrPortList, QStringLiteral("CoC")));
    ASSERT_TRUE(Connect());
    EXPECT_EQ(station.Dlg().State().m_CocMode, 1);

    const std::string path = Path("R2460PAF_2.bin");
    const auto image = WriteImage(path, 2000, 2);
    ASSERT_FALSE(image.empty());
    station.ChooseFirmware(QString::fromStdString(path));
    ASSERT_TRUE(station.Download(kUpgradeMs)) << Status();

    EXPECT_EQ(Status(), "Firmware transfer is complete!");
    EXPECT_TRUE(station.Dlg().messages.empty()) << Joined(station.Dlg().messages);
    EXPECT_EQ(Progress(), 100);
    ExpectDownloadControlsEnabled();
    ExpectCameraReceived(image);
}

TEST_F(EndToEndTest, DvrKilledMidTransferFailsTheDownloadAndLeavesNoThread) {
    ASSERT_TRUE(StartDaemon({{2, "", {"id=1,type=B,form=A"}}}));
    const int threadsBefore = PlainThreadCount();
    Station& station = NewStation();
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitUntil([&] { return station.Dlg().State().m_CameraType == 1; }, kReplyMs));

    const std::string path = Path("R2460B_V02.bin");
    ASSERT_FALSE(WriteImage(path, 3000, 3).empty());
    station.ChooseFirmware(QString::fromStdString(path));
    station.Click(ctl::kDownload);
    // The first of three blocks is out (the progress counts the camera's 3 s restart as half
    // of the 6 s, and a block when its second is over): the DVR goes away without a word.
    ASSERT_TRUE(WaitUntil([&] { return Progress() > 50; }, kUpgradeMs)) << Status();
    daemon_.Process().Kill();

    // The worker may see the link gone before the link's own status event reaches the window:
    // both are waited for, and the end of the link must come as its status (the line may show
    // a later error text since).
    ASSERT_TRUE(WaitUntil(
        [&] {
            return station.Dlg().State().m_Downloading == 0 &&
                   station.Dlg().RunningWorkers() == 0 && station.Dlg().State().m_DvrStatus == 2;
        },
        kUpgradeMs))
        << "DVR status " << station.Dlg().State().m_DvrStatus << ", " << Status();
    // The fixed text, then where the upgrade stopped and what went.
    EXPECT_EQ(
        Status().rfind("Fail to firmware upgrading! The DVR connection was lost after block ", 0),
        0u)
        << Status();
    EXPECT_NE(Status().find(" of 3. Check the network and the DVR, then upgrade again."),
              std::string::npos)
        << Status();
    EXPECT_LT(Progress(), 100);
    ExpectDownloadControlsEnabled();
    EXPECT_TRUE(station.Dlg().messages.empty()) << Joined(station.Dlg().messages);

    // The window still answers: Read Version blanks the line, Disconnect frees the inputs.
    station.Click(ctl::kReadVersion);
    EXPECT_EQ(Status(), "");
    station.Click(ctl::kDisconnect);
    for (int id : kConnectionInputs) EXPECT_TRUE(station.Control(id)->isEnabled()) << id;

    // The download worker has ended; only the link's own thread remains until the window
    // and the link go, and closing joins that one too.
    EXPECT_TRUE(WaitUntil([&] { return PlainThreadCount() <= threadsBefore + 1; }, kReplyMs))
        << PlainThreadCount() << " threads, " << threadsBefore << " before";
    station.Close();
    EXPECT_TRUE(WaitUntil([&] { return PlainThreadCount() <= threadsBefore; }, kReplyMs))
        << PlainThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(EndToEndTest, WindowAsksAboutANewDvrKeyPinsItAndRefusesAChangedOne) {
    ASSERT_TRUE(StartDaemon({{2, "", {"id=1,type=B,form=A"}}}));
    // Nothing pinned: the window asks, the operator trusts the key, the login goes on.
    station_ = std::make_unique<Station>(dir_.filePath(QStringLiteral("Fw_Path.ini")), kPassword);
    station_->Dlg().trustNewKeys = true;
    ASSERT_TRUE(Connect());
    ASSERT_EQ(station_->Dlg().keyQuestions.size(), 1u);
    EXPECT_FALSE(station_->Dlg().keyQuestions[0].Changed());
    EXPECT_EQ(station_->Dlg().keyQuestions[0].fingerprint, daemon_.Fingerprint());
    EXPECT_EQ(FindPinnedKey(station_->KnownDvrsFile(), "127.0.0.1", daemon_.Port()),
              daemon_.Fingerprint());

    // Another key pinned for this DVR: refused, and the warning names both keys.
    const std::string other = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    station_ = std::make_unique<Station>(dir_.filePath(QStringLiteral("Fw_Path.ini")), kPassword);
    ASSERT_TRUE(station_->Trust(daemon_.Port(), other));
    EXPECT_FALSE(station_->Connect(daemon_.Port(), kConnectMs));
    ASSERT_EQ(station_->Dlg().keyQuestions.size(), 1u);
    const DvrKeyQuestion& changed = station_->Dlg().keyQuestions[0];
    EXPECT_TRUE(changed.Changed());
    const std::string warning = ChangedKeyText(changed);
    EXPECT_NE(warning.find(other), std::string::npos) << warning;
    EXPECT_NE(warning.find(daemon_.Fingerprint()), std::string::npos) << warning;
    EXPECT_NE(warning.find(station_->KnownDvrsFile()), std::string::npos) << warning;
    EXPECT_EQ(station_->Dlg().State().m_DvrConnected.load(), 0);
    // The warning ends the attempt: its worker returns without a second message.
    ASSERT_TRUE(WaitUntil([&] { return station_->Dlg().RunningWorkers() == 0; }, kConnectMs));
    EXPECT_EQ(station_->Dlg().messages, std::vector<std::string>{warning});
}

}  // namespace
}  // namespace kes::e2e
