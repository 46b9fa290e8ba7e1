// The whole link over loopback: the real control against the real server, plus raw sockets
// that misbehave. Every wait is bounded; no test asserts a duration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "core/Asio.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

namespace kes {
namespace {

using test::Bytes;
using test::Client;
using test::Codes;
using test::kPassword;
using test::kReadVersion1;
using test::kUser;
using test::kVersionText;
using test::kWait;
using test::LinkTest;
using test::Port;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A raw loopback TCP connection that misbehaves, on Asio's blocking calls; every read waits at
// most kWait.
class RawSocket {
  public:
    bool Connect(uint16_t port) {
        asio::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
    }
    void Send(const Bytes& bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }
    // The next whole message, read through `decoder`; nullopt when the peer closes, sends
    // garbage or stays silent (within the wait).
    std::optional<link::Message> Next(link::Decoder& decoder) {
        for (;;) {
            if (auto m = decoder.Next()) return m;
            uint8_t buffer[4096];
            asio::error_code ec;
            const size_t n = ReadSome(buffer, sizeof buffer, &ec);
            if (ec) return std::nullopt;
            decoder.Feed(buffer, n);
        }
    }
    // Everything until the peer closes; `closed` tells whether it did (within the wait).
    Bytes ReadToEnd(bool* closed) {
        Bytes all;
        uint8_t buffer[4096];
        for (;;) {
            asio::error_code ec;
            const size_t n = ReadSome(buffer, sizeof buffer, &ec);
            all.insert(all.end(), buffer, buffer + n);
            if (ec) {
                *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
                return all;
            }
        }
    }

  private:
    size_t ReadSome(uint8_t* buffer, size_t capacity, asio::error_code* ec) {
        size_t n = 0;
        bool done = false;
        socket_.async_read_some(asio::buffer(buffer, capacity),
                                [&](const asio::error_code& e, size_t got) {
                                    *ec = e;
                                    n = got;
                                    done = true;
                                });
        io_.restart();
        io_.run_for(kWait);
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
            *ec = asio::error::timed_out;
        }
        return n;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
};

// A loopback port where nobody listens: bound for a moment, then let go.
uint16_t UnusedPort() {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::address_v4::loopback(), 0});
    return s.local_endpoint().port();
}

// The old link without TLS, which a DVR serves when login.allow_plain is on.
Bytes Wire(const link::Message& m) { return *link::Encode(m, link::kPlainVersion); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(LinkTest, CameraAnswersThroughTheLink) {
    Start();
    Client c;
    // Harmless before any link.
    c.ctrl->Logout();
    c.ctrl->CloseSerialPort();

    c.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    EXPECT_LT(c.ctrl->SendData(kReadVersion1.data(), 7), 0);  // no port yet
    c.ctrl->OpenSerialPort(Port(2));                          // opened once logged in
    ASSERT_TRUE(c.events.WaitCode("S4"));

    EXPECT_EQ(c.ctrl->SendData(kReadVersion1.data(), 7), 0);
    const Bytes answer = c.events.WaitData(kVersionText.size());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), kVersionText);
    EXPECT_LT(c.ctrl->SendData(kReadVersion1.data(), 0), 0);
    const Bytes tooLong(link::kMaxDataLength + 1, 0);
    EXPECT_LT(c.ctrl->SendData(tooLong.data(), static_cast<uint32_t>(tooLong.size())), 0);

    c.ctrl->CloseSerialPort();
    ASSERT_TRUE(c.events.WaitCode("S8"));
    c.ctrl->Logout();
    EXPECT_THAT(c.events.WaitCodes(6), ElementsAre("E0x60005", "S1", "S4", "S8", "S5", "S2"));
    const auto camera = server_->Camera(2, 1);
    ASSERT_TRUE(camera.has_value());
    EXPECT_EQ(camera->versionRequests, 1u);
    ExpectNoSecretsLogged({kPassword});
}

// Ctrl-C in kestrune-cli: close, log out and destroy the control at once. The Logout must
// still reach the DVR, as a logout and not as a reset of the connection, with the camera's
// answer unread.
TEST_F(LinkTest, LogoutReachesTheDvrWhenTheControlGoesAtOnce) {
    Start();
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        Client c;
        LoginAndOpen(c, 2);
        EXPECT_EQ(c.ctrl->SendData(kReadVersion1.data(), 7), 0);
        c.ctrl->CloseSerialPort();
        c.ctrl->Logout();
        c.ctrl.reset();
    }
    const auto loggedOut = [this] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(), [](const std::string& line) {
            return line.ends_with("(admin): logged out");
        });
    };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (loggedOut() < kRuns && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(loggedOut(), kRuns);
}

TEST_F(LinkTest, LoginOutcomes) {
    // One refusal after another from this address: the throttle (tested on its own) is cut
    // short here, or the second would be told to wait.
    Start({}, [](dvrd::DvrConfig& config) {
        config.throttle.delayMs = 1;
        config.throttle.maxDelayMs = 1;
    });
    // Listens and never accepts.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    const uint16_t silentPort = silent.local_endpoint().port();
    const link::Timings shortLogin{300, 10000, 30000};
    struct Case {
        const char* what;
        std::string address;
        uint16_t port;
        std::string user;
        std::string password;
        link::Timings timings;
        Codes codes;
    };
    const Case cases[] = {
        {"good", "127.0.0.1", port_, kUser, kPassword, {}, {"S1"}},
        {"wrong password", "127.0.0.1", port_, kUser, "13579", {}, {"S2", "E0x1"}},
        {"unknown user", "127.0.0.1", port_, "nobody", kPassword, {}, {"S2", "E0x1"}},
        // Refused before a connection: the link cannot carry the name.
        {"user name too long", "127.0.0.1", port_, std::string(65, 'u'), kPassword, {}, {"E0x1"}},
        {"nobody listens", "127.0.0.1", UnusedPort(), kUser, kPassword, {}, {"E0xF0000000"}},
        {"port 0", "127.0.0.1", 0, kUser, kPassword, {}, {"E0xF0000000"}},
        {"not an address", "dvr.invalid", port_, kUser, kPassword, {}, {"E0xF0000000"}},
        {"listener never answers",
         "127.0.0.1",
         silentPort,
         kUser,
         kPassword,
         shortLogin,
         {"S2", "E0xF0000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(c.timings);
        client.ctrl->Login(c.address, c.port, c.user, c.password);
        EXPECT_THAT(client.events.WaitCodes(c.codes.size()), ElementsAreArray(c.codes));
    }
    ExpectNoSecretsLogged({kPassword, "13579"});
}

TEST_F(LinkTest, PortRequestsAreCheckedAndOneClientHoldsAPort) {
    // CH2 on a device server that nothing answers for (port 1 of loopback is closed).
    Start({}, [](dvrd::DvrConfig& config) {
        config.ports[12] = dvrd::PortEntry{12, "rfc2217://127.0.0.1:1", std::nullopt, {}};
    });
    Client a, b;
    LoginAndOpen(a, 2);
    b.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    ASSERT_TRUE(b.events.WaitCode("S1"));

    struct Case {
        SerialSettings settings;
        const char* code;
    };
    const Case refused[] = {
        {Port(2), "E0x60003"},            // a holds it
        {Port(1), "E0x60001"},            // not in the port map
        {Port(99), "E0x60001"},           // no such PortNumber
        {{11, 10, 3, 0, 0}, "E0x60002"},  // baud index out of range
        {{11, 6, 3, 0, -1}, "E0x60002"},  // stop bits out of range
        {Port(3), "E0x60004"},            // device missing
        {Port(12), "E0x60004"},           // device server unreachable
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.code);
        b.events.Mark();
        b.ctrl->OpenSerialPort(r.settings);
        EXPECT_TRUE(b.events.WaitCode(r.code)) << ::testing::PrintToString(b.events.Snapshot());
    }
    EXPECT_LT(b.ctrl->SendData(kReadVersion1.data(), 7), 0);

    // Another port at the same time; then a takes its turn on the same camera.
    b.events.Mark();
    b.ctrl->OpenSerialPort(Port(11));
    ASSERT_TRUE(b.events.WaitCode("S4"));
    EXPECT_EQ(b.ctrl->SendData(kReadVersion1.data(), 7), 0);
    EXPECT_EQ(a.ctrl->SendData(kReadVersion1.data(), 7), 0);
    EXPECT_EQ(b.events.WaitData(kVersionText.size()).size(), kVersionText.size());
    EXPECT_EQ(a.events.WaitData(kVersionText.size()).size(), kVersionText.size());
}

TEST_F(LinkTest, VanishedClientFreesItsPort) {
    Start();
    auto a = std::make_unique<Client>();
    LoginAndOpen(*a, 2);
    EXPECT_EQ(a->ctrl->SendData(kReadVersion1.data(), 3), 0);  // half a frame in the bus
    a.reset();                                                 // gone without a word

    Client b;
    b.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    ASSERT_TRUE(b.events.WaitCode("S1"));
    // The server notices the closed connection on its own time: ask until it has (bounded).
    bool opened = false;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!opened && std::chrono::steady_clock::now() < until) {
        b.events.Mark();
        b.ctrl->OpenSerialPort(Port(2));
        opened = b.events.WaitCode("S4");
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(b.ctrl->SendData(kReadVersion1.data(), 7), 0);
    const Bytes answer = b.events.WaitData(kVersionText.size());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), kVersionText);
}

TEST_F(LinkTest, HostileBytesDropOnlyTheirSender) {
    // The old link without TLS lets raw sockets reach the decoder and the login.
    Start({}, [](dvrd::DvrConfig& config) { config.allowPlainLogin = true; });
    Client bystander;
    LoginAndOpen(bystander, 2);

    const link::Message newer = link::MakeHello(9, 9);
    const Bytes hello = Wire(link::MakeHello(1, 1));
    const uint8_t one = 1;
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t error;
    };
    const Case cases[] = {
        {"text", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, link::packet::kBadVersion},
        {"oversized length", {1, 0x30, 0xFF, 0xFF, 0, 0, 0, 0}, link::packet::kOversized},
        {"unknown type", {1, 0x77, 0, 0}, link::packet::kUnknownType},
        {"bad payload", {1, 0x03, 0, 1, 0}, link::packet::kBadPayload},
        {"data before login", Cat({hello, Wire(link::MakeData(&one, 1))}),
         link::content::kOutOfOrder},
        {"newer protocol only", Wire(newer), link::content::kNoCommonVersion},
        {"not SCRAM", Cat({hello, Wire(link::MakeAuth(link::MsgType::AuthStart, "hi"))}),
         link::content::kBadLoginMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket raw;
        ASSERT_TRUE(raw.Connect(port_));
        raw.Send(c.bytes);
        bool closed = false;
        const Bytes reply = raw.ReadToEnd(&closed);
        EXPECT_TRUE(closed);
        link::Decoder d(link::kPlainVersion);
        d.Feed(reply.data(), reply.size());
        std::optional<link::Message> last;
        while (auto m = d.Next()) last = m;
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->type, link::MsgType::Error);
        EXPECT_EQ(last->code, c.error);
        EXPECT_TRUE(last->closing);
    }

    // The daemon still serves: the bystander's camera answers, and a newcomer logs in.
    EXPECT_EQ(bystander.ctrl->SendData(kReadVersion1.data(), 7), 0);
    EXPECT_EQ(bystander.events.WaitData(kVersionText.size()).size(), kVersionText.size());
    Client newcomer;
    newcomer.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
    EXPECT_TRUE(newcomer.events.WaitCode("S1"));
}

// One machine may upgrade every channel of a DVR at once: as many connections from one
// address as the DVR serves clients may be logging in together, none closed for room.
TEST_F(LinkTest, OneAddressMayLogInAsManyClientsAsTheDvrServes) {
    Start({}, [](dvrd::DvrConfig& config) {
        config.allowPlainLogin = true;  // raw sockets speak the old link
        config.logBurst = 1000;         // a line for every connection
    });
    std::vector<RawSocket> raw(dvrd::DvrConfig{}.maxClients);
    for (auto& r : raw) ASSERT_TRUE(r.Connect(port_));
    auto accepted = [this] {
        std::lock_guard lock(logMutex_);
        return std::count_if(logLines_.begin(), logLines_.end(),
                             [](const std::string& line) { return line.ends_with(": connected"); });
    };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (accepted() < static_cast<long>(raw.size()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(accepted(), static_cast<long>(raw.size()));
    // The oldest is still served.
    raw.front().Send(Wire(link::MakeHello(1, 1)));
    link::Decoder decoder(link::kPlainVersion);
    const auto answer = raw.front().Next(decoder);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, link::MsgType::Hello);
}

// Every message a raw peer got until the daemon closed the connection.
std::vector<link::Message> MessagesUntilClosed(RawSocket& raw, bool* closed,
                                               uint8_t version = link::kVersion) {
    const Bytes reply = raw.ReadToEnd(closed);
    link::Decoder d(version);
    d.Feed(reply.data(), reply.size());
    std::vector<link::Message> all;
    while (auto m = d.Next()) all.push_back(*m);
    return all;
}

TEST_F(LinkTest, ProofsThatProveNothingLogNobodyIn) {
    // The old link without TLS lets a raw socket take a proof off the wire and replay it; the
    // throttle is cut short, which it would only slow down.
    Start({}, [](dvrd::DvrConfig& config) {
        config.allowPlainLogin = true;
        config.throttle.delayMs = 1;
        config.throttle.maxDelayMs = 1;
        config.throttle.maxFailuresPerSecond = 1000;
    });
    const Bytes hello = Wire(link::MakeHello(1, 1));
    const std::string clientNonce = "fixedClientNonceForTheReplay";
    // Logs in with a raw socket up to the challenge; returns the client-final-message a real
    // client would send.
    const auto challenge = [&](RawSocket& raw, link::Decoder& d, scram::Client& client) {
        raw.Send(
            Cat({hello, Wire(link::MakeAuth(link::MsgType::AuthStart, client.FirstMessage()))}));
        std::optional<link::Message> m;
        while ((m = raw.Next(d)) && m->type != link::MsgType::AuthChallenge) {
        }
        if (!m) return std::string();
        const scram::Step step = client.Final(m->Text());
        return step.Ok() ? step.message : std::string();
    };

    // A proof that once logged in, taken off the wire.
    std::string recorded;
    {
        RawSocket raw;
        ASSERT_TRUE(raw.Connect(port_));
        link::Decoder d(link::kPlainVersion);
        scram::Client client(kUser, kPassword, clientNonce, std::nullopt, scram::kMinIterations);
        recorded = challenge(raw, d, client);
        ASSERT_FALSE(recorded.empty());
        raw.Send(Wire(link::MakeAuth(link::MsgType::AuthProof, recorded)));
        const auto ok = raw.Next(d);
        ASSERT_TRUE(ok.has_value());
        ASSERT_EQ(ok->type, link::MsgType::AuthOk);
    }

    struct Case {
        const char* what;
        // The message sent instead of the proof, from the one a real client would send.
        std::function<Bytes(const std::string& proof)> instead;
        uint32_t error;
    };
    const auto withNonce = [](std::string proof, char last) {
        // c=biws,r=<nonce>,p=<proof>: change the nonce's last character.
        const size_t at = proof.find(",p=");
        proof[at - 1] = proof[at - 1] == last ? static_cast<char>(last + 1) : last;
        return proof;
    };
    const Case cases[] = {
        {"nonce not the server's",
         [&](const std::string& p) {
             return Wire(link::MakeAuth(link::MsgType::AuthProof, withNonce(p, 'x')));
         },
         link::content::kBadLoginMessage},
        {"garbage proof",
         [](const std::string&) {
             return Wire(link::MakeAuth(link::MsgType::AuthProof, "p=garbage"));
         },
         link::content::kBadLoginMessage},
        {"replayed proof",
         [&](const std::string&) {
             return Wire(link::MakeAuth(link::MsgType::AuthProof, recorded));
         },
         link::content::kBadLoginMessage},
        {"a port asked for instead of the proof",
         [](const std::string&) { return Wire(link::MakeOpenPort(Port(2))); },
         link::content::kOutOfOrder},
        {"a second first message",
         [](const std::string&) {
             return Wire(link::MakeAuth(link::MsgType::AuthStart, "n,,n=admin,r=abc"));
         },
         link::content::kOutOfOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refused proof counts against the address: its delay (1 ms here) passes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        RawSocket raw;
        ASSERT_TRUE(raw.Connect(port_));
        link::Decoder d(link::kPlainVersion);
        scram::Client client(kUser, kPassword, clientNonce, std::nullopt,
                             scram::kMinIterations);  // the replay's nonce
        const std::string proof = challenge(raw, d, client);
        ASSERT_FALSE(proof.empty());
        // The port request right behind: a daemon that took the proof would open it.
        raw.Send(Cat({c.instead(proof), Wire(link::MakeOpenPort(Port(2)))}));
        bool closed = false;
        const auto got = MessagesUntilClosed(raw, &closed, link::kPlainVersion);
        EXPECT_TRUE(closed);
        ASSERT_FALSE(got.empty());
        for (const auto& m : got) {
            EXPECT_NE(m.type, link::MsgType::AuthOk);
            EXPECT_NE(m.type, link::MsgType::PortOpened);
        }
        EXPECT_EQ(got.back().type, link::MsgType::Error);
        EXPECT_EQ(got.back().code, c.error);
    }
    {
        std::lock_guard lock(logMutex_);
        EXPECT_EQ(std::count_if(logLines_.begin(), logLines_.end(),
                                [](const std::string& l) {
                                    return l.find("logged in") != std::string::npos;
                                }),
                  1);  // the recorded login alone
    }
    // The port is free: nobody holds it.
    Client honest;
    LoginAndOpen(honest, 2);
}

// A simulated port with two cameras that answer Read Version late: camera 1 after 400 ms,
// camera 2 after `secondMs`.
dvrd::PortEntry LateCameras(int32_t number, uint32_t secondMs) {
    camsim::CameraConfig first;
    first.id = 1;
    first.versionDelay = {{400, 400}};
    camsim::CameraConfig second = first;
    second.id = 2;
    second.mainVersion = "2.0.0";
    second.versionDelay = {{secondMs, secondMs}};
    return dvrd::PortEntry{number, "", std::nullopt, {first, second}};
}
const Bytes kReadVersion2 = {0xFF, 0x02, 0x90, 0x20, 0x00, 0x00, 0xB2};
const std::string kVersionText2 = "2.0.01.0.4B";

TEST_F(LinkTest, SimulatedCamerasAnswerAsLateAsTheirDelays) {
    Start({}, [](dvrd::DvrConfig& config) { config.ports[12] = LateCameras(12, 0); });
    Client c;
    LoginAndOpen(c, 12);
    // Camera 1 is asked first, but camera 2 answers at once and so is heard first.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(c.ctrl->SendData(Cat({kReadVersion1, kReadVersion2}).data(), 14), 0);
    const Bytes both = c.events.WaitData(2 * kVersionText.size());
    const auto heard = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string(both.begin(), both.end()), kVersionText2 + kVersionText);
    EXPECT_GE(heard - asked, std::chrono::milliseconds(400));
}

// An answer still to come when its client closes the port is lost with the line: the next
// client hears only its own.
TEST_F(LinkTest, LateAnswerDoesNotReachTheNextClient) {
    Start({}, [](dvrd::DvrConfig& config) { config.ports[12] = LateCameras(12, 400); });
    {
        Client first;
        LoginAndOpen(first, 12);
        ASSERT_EQ(first.ctrl->SendData(kReadVersion1.data(), 7), 0);
        first.ctrl->CloseSerialPort();
        ASSERT_TRUE(first.events.WaitCode("S8"));
    }
    Client next;
    LoginAndOpen(next, 12);
    // Asked later with the same delay: a stale answer would come before this one.
    ASSERT_EQ(next.ctrl->SendData(kReadVersion2.data(), 7), 0);
    const Bytes answer = next.events.WaitData(kVersionText2.size());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), kVersionText2);
}

TEST_F(LinkTest, SilentPeersAreDropped) {
    struct Case {
        const char* what;
        link::Timings server;
        link::Timings client;
        Codes codes;
    };
    const Case cases[] = {
        // The DVR pings every 10 s; the client will not wait 300 ms for a word.
        {"client gives up on the DVR", {}, {5000, 50, 300}, {"S1", "S6", "S2"}},
        // The client pings every 10 s; the DVR will not wait 300 ms for a word and closes.
        {"DVR gives up on the client", {5000, 50, 300}, {}, {"S1", "S2", "E0xF0000001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.server);
        Client client(c.client);
        client.ctrl->Login("127.0.0.1", port_, kUser, kPassword);
        EXPECT_THAT(client.events.WaitCodes(c.codes.size()), ElementsAreArray(c.codes));
    }
}

}  // namespace
}  // namespace kes
