/*
 * Checks how a DVR session is prepared, connected, updated by events and closed, using a fake
 * control, a fake window and a virtual clock. PrepareConnect turns dialog inputs into a
 * SessionState; ConnectThread then logs in, opens the port and asks for the version, polling the
 * session's status between sleeps. The fixture schedules status changes on the clock before Run
 * starts the worker function on the test's own thread, so timeouts of many seconds take no real
 * waiting and give exact times. The last tests call the status, error, disconnect and id list
 * functions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/Clock.h"
#include "core/ControlIds.h"
#include "core/WorkerWindow.h"
#include "dvr/DvrSession.h"
#include "dvr/LinkCodec.h"

namespace kes {
namespace {

using ::testing::ElementsAre;

// A control that records calls; the test decides when status events arrive.
class FakeCtrl : public SerialPortCtrl {
  public:
    void Login(const std::string& a, uint16_t p, const std::string& u,
               const std::string& pw) override {
        // The password is recorded too, so a test can see that the session's credentials reach the
        // control unchanged.
        calls.push_back("Login " + a + ":" + std::to_string(p) + " " + u + " " + pw);
    }
    void Logout() override { calls.push_back("Logout"); }
    void OpenSerialPort(const SerialSettings& s) override {
        calls.push_back("Open " + std::to_string(s.PortNumber) + " " +
                        std::to_string(s.LineParam1) + std::to_string(s.LineParam2) +
                        std::to_string(s.LineParam3) + std::to_string(s.LineParam4));
    }
    void CloseSerialPort() override { calls.push_back("Close"); }
    int16_t SendData(const uint8_t* d, uint32_t n) override {
        sent.emplace_back(d, d + n);
        return 0;
    }
    std::unique_ptr<SerialSettings> CreateSerialSettings() override {
        // A null result lets a test drive MakeSerialSettings into its error path.
        if (failSettings) return nullptr;
        return std::make_unique<SerialSettings>();
    }
    // The sink is dropped: in these tests status reaches the session through ApplyDvrStatus, at
    // times the test has chosen.
    void SetEventSink(DvrEvents*) override {}
    DvrErrorDetail LastErrorDetail() const override { return detail; }
    bool LoginEnded() const override { return loginEnded; }
    std::vector<std::string> calls;
    bool loginEnded = false;
    DvrErrorDetail detail;
    std::vector<std::vector<uint8_t>> sent;
    bool failSettings = false;
};

// RunOnUi calls the function at once on the calling thread, so whatever ConnectThread does to the
// window is already recorded when Run returns. Messages and enable changes keep their order.
class FakeWindow : public WorkerWindow {
  public:
    void UpdateControls(bool) override {}
    void RunOnUi(const std::function<void()>& fn) override { fn(); }
    void EnableControl(int id, bool on) override { enabled.emplace_back(id, on); }
    void SetProgress(int) override {}
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::pair<int, bool>> enabled;
    std::vector<std::string> messages;
};

// A set of inputs that PrepareConnect accepts. Tests spoil or change single fields of it, so a
// different result comes from that edit alone. The address fields are optionals, and an empty one
// means an incomplete address.
ConnectInputs GoodInputs() {
    ConnectInputs in;
    in.userId = "admin";
    in.password = "24680";
    in.portChoice = "COM3";
    in.selectedIdText = "7";
    in.ipFields = {uint8_t{127}, uint8_t{0}, uint8_t{0}, uint8_t{1}};
    in.netPortText = "80";
    return in;
}

// The case lacking both user and password expects the focus on the user, which fixes the order:
// the user id is judged before the password.
TEST(PrepareConnect, ChecksInputsInOrder) {
    struct Case {
        const char* what;
        void (*edit)(ConnectInputs&);
        ConnectCheck expected;
    } cases[] = {
        {"good", [](ConnectInputs&) {}, ConnectCheck::Ready},
        {"no user and no password",
         [](ConnectInputs& in) { in.userId.clear(), in.password.clear(); },
         ConnectCheck::FocusUserId},
        {"no password", [](ConnectInputs& in) { in.password.clear(); },
         ConnectCheck::FocusPassword},
        {"COM4", [](ConnectInputs& in) { in.portChoice = "COM4"; }, ConnectCheck::BadPort},
        {"address incomplete", [](ConnectInputs& in) { in.ipFields[2].reset(); },
         ConnectCheck::FocusAddress},
    };
    for (const auto& c : cases) {
        SessionState s;
        auto in = GoodInputs();
        c.edit(in);
        EXPECT_EQ(PrepareConnect(s, in), c.expected) << c.what;
        // The line parameters must hold these values after refused inputs as well, not just after
        // Ready.
        EXPECT_EQ(s.m_LineParam1, 6) << c.what;
        EXPECT_EQ(s.m_LineParam2, 3) << c.what;
    }
}

TEST(PrepareConnect, FillsTheSessionForSerialAndCoaxPorts) {
    SessionState s;
    s.m_Rs485Id = 7;
    auto in = GoodInputs();
    in.netPortText = "40000";
    ASSERT_EQ(PrepareConnect(s, in), ConnectCheck::Ready);
    EXPECT_EQ(s.m_SerialPortNo, 3);
    EXPECT_EQ(s.m_CocMode.load(), 0);
    EXPECT_EQ(s.m_Rs485Id.load(), 7);
    EXPECT_EQ(s.m_DvrAddress, "127.0.0.1");
    // 40000 is 0x9C40 and lies above 32767, so the cast compares the 16 bits whether or not the
    // field is signed.
    EXPECT_EQ(static_cast<uint16_t>(s.m_DvrNetPort), 0x9C40);

    in.portChoice = "CoC";
    in.selectedIdText = "CH16";
    in.netPortText = "abc";
    ASSERT_EQ(PrepareConnect(s, in), ConnectCheck::Ready);
    // For coax the port number comes from the channel, CH16 giving 26, while the RS485 id changes
    // from 7 to 1. A network port text that is no number gives 0.
    EXPECT_EQ(s.m_SerialPortNo, 26);
    EXPECT_EQ(s.m_CocMode.load(), 1);
    EXPECT_EQ(s.m_Rs485Id.load(), 1);
    EXPECT_EQ(s.m_DvrNetPort, 0);

    // A four-letter choice leaves coax mode before its port number is judged.
    in.portChoice = "COM4";
    EXPECT_EQ(PrepareConnect(s, in), ConnectCheck::BadPort);
    EXPECT_EQ(s.m_CocMode.load(), 0);
    // A refused choice does not overwrite the port number: 26 is still the one from the coax call
    // above.
    EXPECT_EQ(s.m_SerialPortNo, 26);

    FakeCtrl ctrl;
    auto settings = MakeSerialSettings(s, ctrl, nullptr);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->PortNumber, 26);
    ctrl.failSettings = true;
    std::string error;
    // Without a settings object the result is empty and the reason goes to the error text. The
    // text pointer may be null, as in the call above.
    EXPECT_FALSE(MakeSerialSettings(s, ctrl, &error));
    EXPECT_FALSE(error.empty());
}

struct ConnectFixture : ::testing::Test {
    ConnectFixture() {
        auto in = GoodInputs();
        PrepareConnect(s, in);
        // Set after PrepareConnect, as the read-version command carries this id in its second
        // byte.
        s.m_Rs485Id = 7;
    }
    // Status events arrive at these virtual times after the call.
    void StatusAt(uint64_t ms, int32_t code) {
        clock.At(ms, [this, code] { ApplyDvrStatus(s, code); });
    }
    int Run() {
        // The settings are built before the worker function starts, from the session as it stands
        // at this moment; changes to the port choice must come before Run.
        return ConnectThread(s, ctrl, clock, window, MakeSerialSettings(s, ctrl, nullptr));
    }
    SessionState s;
    FakeCtrl ctrl;
    VirtualClock clock;
    FakeWindow window;
};

TEST_F(ConnectFixture, OpensThePortSendsReadVersionAndLocksTheInputs) {
    StatusAt(500, dvrstatus::kLoginCompleted);
    StatusAt(1500, dvrstatus::kSerialPortOpened);
    EXPECT_EQ(Run(), 1);
    // "6300" is the four line parameters written one after the other: 6, 3, 0 and 0.
    EXPECT_THAT(ctrl.calls, ElementsAre("Login 127.0.0.1:80 admin 24680", "Open 3 6300"));
    ASSERT_EQ(ctrl.sent.size(), 1u);
    // The last byte is the sum of the five between it and the leading 0xFF: 0x07 + 0x90 + 0x20 + 0
    // + 0 = 0xB7. The 0x07 is the RS485 id.
    EXPECT_THAT(ctrl.sent[0], ElementsAre(0xFF, 0x07, 0x90, 0x20, 0x00, 0x00, 0xB7));
    EXPECT_EQ(s.m_DvrConnected.load(), 1);
    EXPECT_EQ(s.m_DvrPortOpen.load(), 1);
    EXPECT_EQ(s.m_ReadingVersion.load(), 1);
    // The login at 500 ms is seen after the first sleep, at 1000, and the port opened at 1500
    // after the second, at 2000. The third sleep is the pause after opening.
    EXPECT_THAT(clock.Sleeps(), ElementsAre(1000, 1000, kVersionAfterOpenMs));
    ASSERT_EQ(window.enabled.size(), 6u);
    EXPECT_EQ(window.enabled.front(), std::make_pair(ctl::kDvrPortList, false));
    EXPECT_TRUE(window.messages.empty());
}

// A login slowed by a starved machine (16 logins at once on 2 busy cores) still completes:
// the worker waits beyond the control's own login timeout, which ends a login that takes too
// long and says so; a login completing during the last look counts.
TEST_F(ConnectFixture, SlowLoginCompletesAndOnlyTheControlsTimeoutEndsIt) {
    // Breaks the build if the control's login timeout grows to the length of the worker's wait or
    // beyond, because the worker would then give up first.
    static_assert(kLoginLooks * kConnectPollMs > link::Timings{}.loginTimeoutMs);
    StatusAt(kLoginLooks * kConnectPollMs - 500, dvrstatus::kLoginCompleted);
    // Lies past the whole login wait, so the test passes only if the wait for the port has looks
    // of its own.
    StatusAt(kLoginLooks * kConnectPollMs + 500, dvrstatus::kSerialPortOpened);
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(ConnectFixture, LoginThatNeverCompletesSaysWhatRanOut) {
    EXPECT_EQ(Run(), 0);
    // The full wait passes, one poll interval for each look, before the worker gives up.
    EXPECT_EQ(clock.NowMs(), uint64_t{kLoginLooks} * kConnectPollMs);
    EXPECT_THAT(window.messages,
                ElementsAre("Fail to Connect to DVR\n\nThe login did not finish within " +
                            std::to_string(kLoginLooks) + " s."));
    EXPECT_EQ(s.m_DvrConnected.load(), 0);
    EXPECT_THAT(ctrl.calls, ElementsAre("Login 127.0.0.1:80 admin 24680"));
}

// A refused or failed login ends the wait at once, with the control's reason.
TEST_F(ConnectFixture, EndedLoginStopsTheWaitAtOnce) {
    clock.At(2000, [this] {
        ctrl.detail = {dvrerror::kConnectFail, 0, "the login did not finish within 30 s"};
        ctrl.loginEnded = true;
    });
    EXPECT_EQ(Run(), 0);
    // The worker stops at the look where it finds the login ended, long before its looks run out.
    // The control's reason is shown with a capital first letter and a closing full stop.
    EXPECT_EQ(clock.NowMs(), 2000u);
    EXPECT_THAT(window.messages,
                ElementsAre("Fail to Connect to DVR\n\nThe login did not finish within 30 s."));
}

// The DVR said why it refused the login: the message says so too, in the person's words.
TEST_F(ConnectFixture, RefusedLoginSaysWhyWhenTheDvrSaid) {
    ctrl.detail = {link::content::kLoginThrottled, 15200, "too many failed logins"};
    ctrl.loginEnded = true;
    EXPECT_EQ(Run(), 0);
    // The ended login is noticed before the first sleep, so no virtual time passes.
    EXPECT_EQ(clock.NowMs(), 0u);
    // The 15200 ms left are rounded up to 16 s; 15 s would send the person back while the DVR
    // still refuses.
    EXPECT_THAT(window.messages,
                ElementsAre("Fail to Connect to DVR\n\nToo many wrong passwords: the DVR refuses "
                            "logins from this address for now. Try again in 16 s."));
    EXPECT_EQ(FailConnectText({link::content::kBadLoginMessage, 0, "the login asks for 4096"}),
              "Fail to Connect to DVR\n\nThe login asks for 4096.");
    EXPECT_EQ(ThrottledLoginText(0),
              "Too many wrong passwords: the DVR refuses logins from this "
              "address for now. Try again now.");
}

TEST_F(ConnectFixture, PortNotOpenedFailsAfterThreeLooks) {
    StatusAt(0, dvrstatus::kLoginCompleted);
    StatusAt(5000, dvrstatus::kSerialPortOpened);
    // Status 1 is login completed, so the login wait ends without a sleep and the 3000 ms below
    // belong to the port wait alone: three looks, 1000 ms apart.
    s.m_DvrStatus = 1;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(clock.NowMs(), 3000u);
    EXPECT_THAT(window.messages, ElementsAre("Fail to Open Serial Port"));
    // The login still counts as connected although Run returned 0; only the port flag stays clear.
    // Nothing is sent and the inputs are not locked.
    EXPECT_EQ(s.m_DvrConnected.load(), 1);
    EXPECT_EQ(s.m_DvrPortOpen.load(), 0);
    EXPECT_TRUE(ctrl.sent.empty());
    EXPECT_TRUE(window.enabled.empty());
}

TEST_F(ConnectFixture, CoaxSendsNothingButStillReadsVersion) {
    auto in = GoodInputs();
    in.portChoice = "CoC";
    in.selectedIdText = "CH16";
    // Replaces the serial setup made by the fixture's constructor; this must happen before Run
    // builds the settings.
    PrepareConnect(s, in);
    s.m_DvrStatus = 1;
    StatusAt(10, dvrstatus::kSerialPortOpened);
    EXPECT_EQ(Run(), 1);
    EXPECT_THAT(ctrl.calls, ElementsAre("Login 127.0.0.1:80 admin 24680", "Open 26 6300"));
    EXPECT_TRUE(ctrl.sent.empty());
    // The version flag is set although no command went out, so it does not depend on a send.
    EXPECT_EQ(s.m_ReadingVersion.load(), 1);
}

TEST_F(ConnectFixture, ShutdownEndsTheWaitWithoutAMessage) {
    // The return value is the same 0 as for a timeout; the missing message is what tells a
    // shutdown apart.
    clock.At(2000, [this] { s.m_ShuttingDown = true; });
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(window.messages.empty());
}

// Known codes set the status and a text, 5 and 6 set the status only, and the rest become 255. The
// code 0x104 has 4 as its low byte yet gives 255, so the whole code must be judged before it is
// narrowed to the 8-bit status.
TEST(DvrEvents, StatusAndErrorTables) {
    struct StatusCase {
        int32_t code;
        uint8_t status;
        const char* text;  // nullptr: unchanged
    } statuses[] = {{1, 1, "Login completed"},
                    {2, 2, "Disconnected"},
                    {4, 4, "Serial port opened"},
                    {8, 8, "Serial port closed"},
                    {5, 5, nullptr},
                    {6, 6, nullptr},
                    {3, 255, nullptr},
                    {9, 255, nullptr},
                    {0x104, 255, nullptr}};
    for (const auto& c : statuses) {
        SessionState s;
        s.m_ConnectionStatus = "before";
        ApplyDvrStatus(s, c.code);
        EXPECT_EQ(s.m_DvrStatus.load(), c.status) << c.code;
        EXPECT_EQ(s.m_ConnectionStatus, c.text ? c.text : "before") << c.code;
    }
    struct ErrorCase {
        uint32_t code;
        const char* text;
    } errors[] = {{1, "#content error"},
                  {4, "#content error"},
                  {5, nullptr},
                  {0, nullptr},
                  {0x60001, "#ERR_INVALID_PRT"},
                  {0x60003, "#ERR_DEV_BUSY"},
                  {0x60008, "#ERR_DEV_RX_NOTENDED"},
                  {0x60009, nullptr},
                  {0x01000000, "#packet error"},
                  {0x10000000, "#packet error"},
                  {0x03000000, nullptr},
                  {0xF0000000, "#ERR_CONNECT_FAIL"},
                  {0xF0000001, "Disconnected"},
                  {0xF0000002, "#ERR_SOCKET_ERROR"}};
    // Neighbours of the known codes, such as 0, 5 and 0x60009, must leave the text alone. So must
    // 0x03000000, though it lies between two packet errors: that group is not a plain range.
    for (const auto& c : errors) {
        SessionState s;
        s.m_ConnectionStatus = "before";
        s.m_DvrStatus = 4;
        ApplyDvrError(s, c.code);
        EXPECT_EQ(s.m_ConnectionStatus, c.text ? c.text : "before") << std::hex << c.code;
        // An error changes the text at most; the status stays at the 4 set above.
        EXPECT_EQ(s.m_DvrStatus.load(), 4);
    }
}

TEST(DvrSession, DisconnectClosesThenLogsOut) {
    SessionState s;
    s.m_DvrConnected = 1;
    s.m_DvrPortOpen = 1;
    FakeCtrl ctrl;
    Disconnect(s, ctrl);
    // The order is part of the check: logging out before closing the port would fail.
    EXPECT_THAT(ctrl.calls, ElementsAre("Close", "Logout"));
    EXPECT_EQ(s.m_DvrConnected.load() + s.m_DvrPortOpen.load(), 0);
}

TEST(DvrSession, IdListFollowsThePortChoice) {
    const auto serial = IdListFor("COM2");
    EXPECT_EQ(serial.label, "RS485ID");
    // Serial ids run from 1 to 255, so 0 is not offered; coax offers 16 channels instead, and its
    // flag tells the two lists apart.
    ASSERT_EQ(serial.items.size(), 255u);
    EXPECT_EQ(serial.items.front(), "1");
    EXPECT_EQ(serial.items.back(), "255");
    const auto coax = IdListFor("CoC");
    EXPECT_EQ(coax.label, "Channel");
    EXPECT_TRUE(coax.coax);
    EXPECT_THAT(coax.items, ::testing::SizeIs(16));
    EXPECT_EQ(coax.items.back(), "CH16");
}

}  // namespace
}  // namespace kes
