// The secured link against hostile peers: pinned and changed keys, a relay that terminates
// TLS with its own certificate, a flood of silent connections, a flood of refusals in the log.
// Every wait is bounded; no test asserts a duration.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "LoginProbe.h"
#include "core/Asio.h"
#include "core/AsioSsl.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/KnownDvrs.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"
#include "dvrd/DvrServer.h"

namespace kes {
namespace {

using test::Bytes;
using test::EventLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "24680";
const std::string kOtherKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct Client {
    explicit Client(DvrKeyTrust trust)
        : ctrl(std::make_unique<CTarnSerialPortCtrl>(nullptr, link::Timings{},
                                                     scram::kMinIterations)) {
        ctrl->SetEventSink(&events);
        ctrl->SetKeyTrust(std::move(trust));
    }
    EventLog events;
    std::unique_ptr<CTarnSerialPortCtrl> ctrl;
};

DvrKeyTrust Expecting(const std::string& fingerprint) {
    DvrKeyTrust trust;
    trust.expected = fingerprint;
    return trust;
}

// A plain TCP connection to loopback, closed when it goes.
class RawConnection {
  public:
    explicit RawConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const Bytes& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    Bytes ReadToEnd() {
        Bytes all;
        uint8_t buffer[1024];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            all.insert(all.end(), buffer, buffer + n);
        return all;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// A man in the middle that the client was told to trust: it ends the client's TLS with its
// own certificate and opens its own TLS to the DVR, passing the bytes on unchanged.
class Relay {
  public:
    explicit Relay(uint16_t target)
        : identity_(*tls::MakeSelfSignedIdentity("relay")), target_(target) {
        front_.use_certificate_chain(asio::buffer(identity_.certificatePem));
        front_.use_private_key(asio::buffer(identity_.keyPem), asio::ssl::context::pem);
        back_.set_verify_mode(asio::ssl::verify_none);
        const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(any.protocol());
        acceptor_.bind(any);
        acceptor_.listen();
        asio::co_spawn(io_, Serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
        io_.stop();
        thread_.join();
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::string Fingerprint() const { return tls::FingerprintOfPem(identity_.certificatePem); }

  private:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    static asio::awaitable<void> Pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
        std::vector<uint8_t> buffer(4096);
        asio::error_code ec;
        for (;;) {
            const size_t n = co_await from->async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) {
                from->next_layer().close(ec);
                to->next_layer().close(ec);
                co_return;
            }
        }
    }

    asio::awaitable<void> Serve() {
        asio::error_code ec;
        auto client = std::make_shared<Stream>(
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec)), front_);
        if (ec) co_return;
        co_await client->async_handshake(Stream::server,
                                         asio::redirect_error(asio::use_awaitable, ec));
        auto dvr = std::make_shared<Stream>(io_, back_);
        co_await dvr->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), target_},
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            co_await dvr->async_handshake(Stream::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
        asio::co_spawn(io_, Pump(client, dvr), asio::detached);
        asio::co_spawn(io_, Pump(dvr, client), asio::detached);
    }

    tls::Identity identity_;
    uint16_t target_;
    asio::io_context io_;
    asio::ssl::context front_{asio::ssl::context::tls_server};
    asio::ssl::context back_{asio::ssl::context::tls_client};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// A DVR of link version 2 with a key of its own that knows the password's verifier but
// answers the proof with `serverFinal` made from its true server-final-message: the client
// must see through it. Or it answers the login with an Error, closing or not, and keeps the
// connection open: the client reports that Error at once, not its own time-out.
TEST(SecureLink, ClientRefusesADvrThatCannotProveItKnowsThePassword) {
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
    struct Case {
        const char* what;
        std::function<std::string(std::string)> serverFinal;
        std::vector<std::string> codes;
        std::optional<link::Message> insteadOfChallenge = std::nullopt;
    };
    const Case cases[] = {
        {"true signature", [](std::string s) { return s; }, {"S1"}},
        {"another signature",
         [](std::string s) {
             s[2] = s[2] == 'A' ? 'B' : 'A';
             return s;
         },
         {"S2", "E0x1"}},
        {"no signature", [](std::string) { return std::string("v="); }, {"S2", "E0x1"}},
        {"an error instead",
         [](std::string) { return std::string("e=other-error"); },
         {"S2", "E0x1"}},
        {"garbage", [](std::string) { return std::string("hello"); }, {"S2", "E0x1"}},
        {"refusal left open", nullptr, {"S2", "E0x1"}, link::MakeError(1, true)},
        {"error without closing", nullptr, {"S2", "E0x4"}, link::MakeError(4, false)},
    };
    const auto verifier = scram::MakeVerifier(kPassword, scram::kMinIterations);
    ASSERT_TRUE(verifier.has_value());
    const tls::Identity identity = *tls::MakeSelfSignedIdentity("pretender");
    const auto binding = tls::ServerEndPointBindingOfPem(identity.certificatePem);
    ASSERT_TRUE(binding.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(identity.certificatePem));
        context.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = acceptor.local_endpoint().port();
        std::thread dvr([&] {
            asio::error_code ec;
            Stream peer(io, context);
            acceptor.accept(peer.next_layer(), ec);
            if (!ec) peer.handshake(Stream::server, ec);
            if (ec) return;
            link::Decoder d;
            const auto next = [&]() -> std::optional<link::Message> {
                for (;;) {
                    if (auto m = d.Next()) return m;
                    uint8_t buffer[4096];
                    const size_t n = peer.read_some(asio::buffer(buffer), ec);
                    if (ec) return std::nullopt;
                    d.Feed(buffer, n);
                }
            };
            const auto send = [&](const link::Message& m) {
                asio::write(peer, asio::buffer(*link::Encode(m, 2)), ec);
            };
            if (!next()) return;  // Hello
            send(link::MakeHello(2, 2));
            const auto start = next();
            if (!start) return;
            if (c.insteadOfChallenge) {
                send(*c.insteadOfChallenge);
                while (next()) {
                }  // open until the client goes
                return;
            }
            scram::Server server([&](const std::string&) { return verifier; }, {1, 2, 3},
                                 scram::kMinIterations);
            server.SetChannelBinding(*binding, false);
            const scram::Step first = server.First(start->Text());
            send(link::MakeAuth(link::MsgType::AuthChallenge, first.message));
            const auto proof = next();
            if (!proof) return;
            const scram::Step final = server.Final(proof->Text());
            send(link::MakeAuth(link::MsgType::AuthOk, c.serverFinal(final.message)));
            while (next()) {
            }  // until the client goes
        });
        {
            Client client(Expecting(tls::FingerprintOfPem(identity.certificatePem)));
            client.ctrl->Login("127.0.0.1", port, kUser, kPassword);
            EXPECT_THAT(client.events.WaitCodes(c.codes.size()),
                        ::testing::ElementsAreArray(c.codes));
        }
        dvr.join();
    }
}

class SecureLinkTest : public ::testing::Test {
  protected:
    void Start(const std::function<void(dvrd::DvrConfig&)>& more = nullptr) {
        dvrd::DvrConfig config;
        config.listenAddress = "127.0.0.1";
        config.listenPort = 0;
        config.users.push_back(*dvrd::MakeUserEntry(kUser, kPassword, scram::kMinIterations));
        camsim::CameraConfig camera;
        camera.id = 1;
        config.ports[2] = dvrd::PortEntry{2, "", std::nullopt, {camera}};
        config.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(line);
        };
        if (more) more(config);
        server_ = std::make_unique<dvrd::DvrServer>(std::move(config));
        std::string error;
        port_ = server_->Start(&error);
        ASSERT_NE(port_, 0) << error;
        key_ = server_->Fingerprint();
        ASSERT_FALSE(key_.empty());
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : Log()) std::printf("dvrd: %s\n", line.c_str());
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }
    std::string Folder() {
        char folder[] = "/tmp/kes-known-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        folders_.push_back(folder);
        return folder;
    }
    ~SecureLinkTest() override {
        for (const auto& f : folders_) std::filesystem::remove_all(f);
    }

    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    std::vector<std::string> folders_;
    std::unique_ptr<dvrd::DvrServer> server_;  // last: it logs while it stops
    uint16_t port_ = 0;
    std::string key_;
};

TEST_F(SecureLinkTest, PinnedKeyPassesNewKeyIsAskedAboutChangedKeyIsRefused) {
    Start();
    {
        Client pinned(Expecting(key_));
        pinned.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(pinned.events.WaitCodes(1), ElementsAre("S1"));
    }
    {
        // Nobody to ask about an unknown key: refused before any login is sent.
        Client alone{DvrKeyTrust{}};
        alone.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(alone.events.WaitCodes(2), ElementsAre("S2", "E0xF0000000"));
    }

    // First use: asked once, pinned in the file, not asked again.
    const std::string file = Folder() + "/kestrune/known_dvrs";
    std::vector<DvrKeyQuestion> asked;
    std::mutex askedMutex;
    DvrKeyTrust trust;
    trust.knownFile = file;
    trust.ask = [&](const DvrKeyQuestion& q, std::function<void(bool)> answer) {
        {
            std::lock_guard lock(askedMutex);
            asked.push_back(q);
        }
        answer(true);
    };
    for (int i = 0; i < 2; ++i) {
        Client c(trust);
        c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(c.events.WaitCodes(1), ElementsAre("S1"));
    }
    {
        std::lock_guard lock(askedMutex);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_FALSE(asked[0].Changed());
        EXPECT_EQ(asked[0].fingerprint, key_);
    }
    EXPECT_EQ(FindPinnedKey(file, "127.0.0.1", port_), key_);

    // Another key pinned: refused, and the refusal names both keys and the file.
    ASSERT_TRUE(PinKey(file, "127.0.0.1", port_, kOtherKey, nullptr));
    {
        Client c(trust);
        c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(c.events.WaitCodes(2), ElementsAre("S2", "E0xF0000000"));
    }
    std::lock_guard lock(askedMutex);
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_TRUE(asked[1].Changed());
    const std::string text = ChangedKeyText(asked[1]);
    EXPECT_THAT(text, HasSubstr("expected: " + kOtherKey));
    EXPECT_THAT(text, HasSubstr("shown:    " + key_));
    EXPECT_THAT(text, HasSubstr(file));
    EXPECT_EQ(FindPinnedKey(file, "127.0.0.1", port_), kOtherKey);  // left as it was
}

// An attacker behind the technician's address, naming the technician's user: the address is
// locked for that user, but the technician's own device (its credential from the last good
// login, kept beside the known DVRs) still gets in.
TEST_F(SecureLinkTest, DeviceCredentialLetsTheTechnicianInPastAGuesserAtHisAddress) {
    Start([](dvrd::DvrConfig& c) {
        c.throttle.delayMs = 60000;
        c.throttle.maxDelayMs = 60000;
    });
    DvrKeyTrust device = Expecting(key_);
    device.knownFile = Folder() + "/kestrune/known_dvrs";
    const std::string credentials = DeviceCredentialsFile(device.knownFile);
    {
        Client technician(device);
        technician.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(technician.events.WaitCodes(1), ElementsAre("S1"));
        // The credential follows the login's answer: kept once it has come.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!FindDeviceCredential(credentials, "127.0.0.1", port_, kUser) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        technician.ctrl->Logout();
        technician.events.WaitCodes(3);
    }
    ASSERT_TRUE(FindDeviceCredential(credentials, "127.0.0.1", port_, kUser).has_value());
    {
        Client guesser(Expecting(key_));
        guesser.ctrl->Login("127.0.0.1", port_, kUser, "wrong");
        EXPECT_THAT(guesser.events.WaitCodes(2), ElementsAre("S2", "E0x1"));
    }
    {
        Client withoutDevice(Expecting(key_));
        withoutDevice.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(withoutDevice.events.WaitCodes(2), ElementsAre("S2", "E0x5"));
    }
    Client technician(device);
    technician.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    EXPECT_THAT(technician.events.WaitCodes(1), ElementsAre("S1"));
}

TEST_F(SecureLinkTest, RelayWithItsOwnCertificateFailsThroughTheChannelBinding) {
    Start();
    Relay relay(port_);
    // The client was told to trust the relay's key, and its password is right.
    Client c(Expecting(relay.Fingerprint()));
    c.ctrl->Login("127.0.0.1", relay.Port(), kUser, kPassword);
    EXPECT_THAT(c.events.WaitCodes(2), ElementsAre("S2", "E0x1"));
    bool logged = false;
    for (const auto& line : Log())
        logged = logged || line.find("another certificate") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SecureLinkTest, SilentUnauthenticatedConnectionsLeaveRoomForARealLogin) {
    Start();
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(silent.back()->Connected());
    }
    Client c(Expecting(key_));
    c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    c.ctrl->OpenSerialPort({2, 6, 3, 0, 0});
    EXPECT_TRUE(c.events.WaitCode("S4")) << ::testing::PrintToString(c.events.Snapshot());
}

TEST_F(SecureLinkTest, FloodOfRefusalsWritesABoundedNumberOfLogLines) {
    Start();
    constexpr int kFlood = 200;
    // Old clients, speaking the link without TLS: each gets a clear refusal in its own
    // framing, version 1 and "no protocol version in common", and the connection closes.
    const Bytes oldHello = *link::Encode(link::MakeHello(1, 1), link::kPlainVersion);
    for (int i = 0; i < kFlood; ++i) {
        RawConnection old(port_);
        ASSERT_TRUE(old.Connected());
        old.Send(oldHello);
        const Bytes reply = old.ReadToEnd();
        if (i > 0) continue;
        link::Decoder d(link::kPlainVersion);
        d.Feed(reply.data(), reply.size());
        const auto m = d.Next();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->type, link::MsgType::Error);
        EXPECT_EQ(m->code, link::content::kNoCommonVersion);
        EXPECT_TRUE(m->closing);
    }
    // A real login still goes through, and is logged.
    Client c(Expecting(key_));
    c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    ASSERT_TRUE(c.events.WaitCode("S1"));
    c.ctrl.reset();
    server_->Stop();  // writes the summaries of the window still open

    const auto lines = Log();
    EXPECT_LT(lines.size(), 30u) << lines.size() << " lines for " << kFlood << " refusals";
    bool summarised = false, loginLogged = false;
    for (const auto& line : lines) {
        summarised =
            summarised ||
            line.find("more protocol errors from 127.0.0.1 in the last 60 s") != std::string::npos;
        loginLogged = loginLogged || line.find("logged in as admin") != std::string::npos;
    }
    EXPECT_TRUE(summarised);
    EXPECT_TRUE(loginLogged);
}

TEST_F(SecureLinkTest, ThrottledLoginIsToldAtOnceWhenToTryAgain) {
    Start([](dvrd::DvrConfig& config) {
        config.throttle.delayMs = 60000;  // longer than any wait of this test
        config.throttle.maxDelayMs = 60000;
    });
    Client first(Expecting(key_));
    first.ctrl->Login("127.0.0.1", port_, kUser, "13579");
    EXPECT_THAT(first.events.WaitCodes(2), ElementsAre("S2", "E0x1"));
    // Within the delay even the right password is refused, at once and with the time to wait;
    // the proof is not looked at.
    Client second(Expecting(key_));
    second.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    EXPECT_THAT(second.events.WaitCodes(2), ElementsAre("S2", "E0x5"));
    const DvrErrorDetail detail = second.ctrl->LastErrorDetail();
    EXPECT_EQ(detail.code, link::content::kLoginThrottled);
    EXPECT_GT(detail.retryAfterMs, 50000u);
    EXPECT_LE(detail.retryAfterMs, 60000u);
    EXPECT_THAT(detail.cause, HasSubstr("failed logins"));
    // A fresh address is not held back by it.
    EXPECT_EQ(test::LoginOnce("127.0.2.1", port_, kUser, kPassword).kind,
              test::LoginOutcome::Kind::LoggedIn);
}

// The attack of the field: guessers on 100 addresses, each trying again 1 s after every answer,
// and one behind the address the user logged in from before (trying another name, so that
// the address itself is throttled). The user still gets in from a fresh address and from the
// earlier one, and the wrong passwords looked at stay within the budget of failures per second
// (the first try of each address, then 10 a second).
TEST_F(SecureLinkTest, ManyGuessingAddressesLockNoUserOut) {
    Start();
    ASSERT_EQ(test::LoginOnce("127.0.3.1", port_, kUser, kPassword).kind,
              test::LoginOutcome::Kind::LoggedIn);
    std::vector<std::string> addresses;
    for (int i = 1; i <= 100; ++i) addresses.push_back("127.0.1." + std::to_string(i));
    test::Guessers guessers(port_, addresses, kUser);
    test::Guessers neighbour(port_, {"127.0.3.1"}, "root", 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until every address has failed and the throttle is turning most of them away.
    while ((guessers.Tried() < addresses.size() || guessers.Throttled() < 2 * addresses.size() ||
            neighbour.Throttled() == 0) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(guessers.Throttled(), 2 * addresses.size());
    ASSERT_GT(neighbour.Throttled(), 0u);
    const uint64_t triedBefore = guessers.Tried() + neighbour.Tried();
    const auto from = std::chrono::steady_clock::now();

    for (const char* address : {"127.0.2.7", "127.0.3.1"}) {
        SCOPED_TRACE(address);
        const auto outcome = test::LoginOnce(address, port_, kUser, kPassword);
        EXPECT_EQ(outcome.kind, test::LoginOutcome::Kind::LoggedIn) << outcome.code;
    }
    Client user(Expecting(key_));  // the program's own control, from 127.0.0.1
    user.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    user.ctrl->OpenSerialPort({2, 6, 3, 0, 0});
    EXPECT_TRUE(user.events.WaitCode("S4")) << ::testing::PrintToString(user.events.Snapshot());

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const uint64_t tried = guessers.Tried() + neighbour.Tried() - triedBefore;
    guessers.Stop();
    neighbour.Stop();
    EXPECT_LE(static_cast<double>(tried), 10 * (seconds + 1) + 10)
        << tried << " wrong passwords looked at in " << seconds << " s";
}

// Half-done logins, as in the field: 64 addresses (and 4 of them with 16 connections each)
// take the challenge, never send a proof and come back whenever they are dropped. Abandoned
// challenges count against their addresses, which the pool then pushes out first: users from
// other addresses get in every time.
TEST_F(SecureLinkTest, HalfDoneLoginsFromManyAddressesKeepNoUserOut) {
    Start([](dvrd::DvrConfig& config) { config.proofTimeoutMs = 3000; });
    std::vector<std::string> addresses, few;
    for (int i = 1; i <= 64; ++i) addresses.push_back("127.0.4." + std::to_string(i));
    for (int i = 1; i <= 4; ++i) few.push_back("127.0.5." + std::to_string(i));
    test::HalfDoneLogins flood(port_, addresses, 1);
    test::HalfDoneLogins crowd(port_, few, 16);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Until the pool has been full, challenges have gone unanswered past their time, and the
    // throttle is turning the half-done logins away.
    while ((flood.Challenges() < addresses.size() || flood.Throttled() < addresses.size() ||
            crowd.Throttled() < few.size()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(flood.Throttled(), addresses.size());
    ASSERT_GE(crowd.Throttled(), few.size());

    for (int i = 1; i <= 6; ++i) {
        const auto outcome =
            test::LoginOnce("127.0.6." + std::to_string(i), port_, kUser, kPassword);
        EXPECT_EQ(outcome.kind, test::LoginOutcome::Kind::LoggedIn) << i << ": " << outcome.code;
    }
    Client user(Expecting(key_));  // the program's own control, from 127.0.0.1
    user.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    user.ctrl->OpenSerialPort({2, 6, 3, 0, 0});
    EXPECT_TRUE(user.events.WaitCode("S4")) << ::testing::PrintToString(user.events.Snapshot());
    flood.Stop();
    crowd.Stop();
}

// Guessers and half-done logins from many addresses keep a small pool full; the user logs in
// from fresh addresses and from the address of an earlier login, which a guesser shares. The
// pool pushes out what the parties that hold the most hold, and among equals the suspect
// ones; the user's login there names a user known at that address, so it is not the
// guesser's: both get in every time.
TEST_F(SecureLinkTest, FullPoolKeepsUsersFromFreshAndSharedAddresses) {
    Start([](dvrd::DvrConfig& config) {
        config.maxPending = 16;
        config.maxPendingPerAddress = 4;
        config.proofTimeoutMs = 3000;
    });
    const std::string shared = "127.0.10.1";
    ASSERT_EQ(test::LoginOnce(shared, port_, kUser, kPassword).kind,
              test::LoginOutcome::Kind::LoggedIn);
    std::vector<std::string> guessing, halfDone, crowded;
    for (int i = 1; i <= 48; ++i) guessing.push_back("127.0.7." + std::to_string(i));
    for (int i = 1; i <= 16; ++i) halfDone.push_back("127.0.8." + std::to_string(i));
    for (int i = 1; i <= 2; ++i) crowded.push_back("127.0.9." + std::to_string(i));
    test::Guessers guessers(port_, guessing, kUser);
    test::Guessers neighbour(port_, {shared}, "root", 1);
    test::HalfDoneLogins flood(port_, halfDone, 1);
    test::HalfDoneLogins crowd(port_, crowded, 4);
    const auto pushedOut = [this] {
        for (const auto& line : Log()) {
            if (line.find("closed to make room") != std::string::npos) return true;
        }
        return false;
    };
    // Until every guesser has failed and been told to wait, the neighbour is throttled, the
    // half-done logins have been turned away, and the pool has been full.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((guessers.Tried() < guessing.size() || guessers.Throttled() < guessing.size() ||
            neighbour.Throttled() == 0 || flood.Throttled() < halfDone.size() ||
            crowd.Throttled() == 0 || !pushedOut()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(guessers.Throttled(), guessing.size());
    ASSERT_GT(neighbour.Throttled(), 0u);
    ASSERT_GE(flood.Throttled(), halfDone.size());
    ASSERT_GT(crowd.Throttled(), 0u);
    ASSERT_TRUE(pushedOut());

    for (int i = 1; i <= 8; ++i) {
        for (const std::string& from : {"127.0.11." + std::to_string(i), shared}) {
            const auto outcome =
                test::LoginOnce(from, port_, kUser, kPassword, std::chrono::seconds(30));
            EXPECT_EQ(outcome.kind, test::LoginOutcome::Kind::LoggedIn)
                << from << " #" << i << ": " << outcome.code << " " << outcome.cause;
        }
    }
    guessers.Stop();
    neighbour.Stop();
    flood.Stop();
    crowd.Stop();
}

// Names no DVR can hold are refused at once, before any challenge, with one answer whatever
// the users are.
TEST_F(SecureLinkTest, UserNamesOutsideTheRulesAreRefusedBeforeAChallenge) {
    Start();
    for (const std::string& name :
         {std::string(65, 'a'), std::string("ad\tmin"), std::string("J\xFCrgen")}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        const auto outcome = test::LoginOnce("127.0.7.1", port_, name, "24680");
        EXPECT_EQ(outcome.kind, test::LoginOutcome::Kind::OtherError);
        EXPECT_EQ(outcome.code, link::content::kBadLoginMessage);
        EXPECT_FALSE(outcome.challenged);
        EXPECT_THAT(outcome.cause, HasSubstr("user name"));
    }
    // Nothing was counted against the address.
    EXPECT_EQ(test::LoginOnce("127.0.7.1", port_, kUser, kPassword).kind,
              test::LoginOutcome::Kind::LoggedIn);
}

}  // namespace
}  // namespace kes
