// Serial lines on a device server, against a scripted server on loopback: the ways an open
// fails (each named by URL and cause, none hanging), a wait that another thread cancels, the
// end of the connection, and data both ways through Telnet's 0xFF doubling. The same file runs
// in the Windows build's suite.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Asio.h"
#include "serial/SerialLine.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Only a hang reaches this: every open ends within kNetworkOpenTimeoutMs.
constexpr auto kHangGuard = 10s;

constexpr uint8_t IAC = 255, DO = 253, DONT = 254, SB = 250, SE = 240, CP = 44;

// The server's end of the connection, on Asio as the lines are, so that the same script runs on
// Linux and on Windows.
class Peer {
  public:
    explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {}

    // Up to `capacity` bytes once some have come; 0 on time-out, at the end or on an error.
    size_t ReadFor(uint8_t* buffer, size_t capacity, std::chrono::milliseconds limit) {
        auto& io = static_cast<asio::io_context&>(socket_.get_executor().context());
        bool done = false;
        asio::error_code result;
        size_t got = 0;
        socket_.async_read_some(asio::buffer(buffer, capacity),
                                [&](const asio::error_code& ec, size_t n) {
                                    result = ec;
                                    got = n;
                                    done = true;
                                });
        io.restart();
        io.run_for(limit);
        if (!done) {
            asio::error_code ignored;
            socket_.cancel(ignored);
            io.restart();
            io.run();
        }
        return result ? 0 : got;
    }
    void Send(const Bytes& bytes) {
        asio::error_code ignored;
        asio::write(socket_, asio::buffer(bytes), ignored);
    }

  private:
    tcp::socket socket_;
};

// Listens on 127.0.0.1 and runs a script on the first connection.
class ScriptedServer {
  public:
    using Script = std::function<void(Peer& peer)>;

    explicit ScriptedServer(Script script) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket socket(io_);
            bool accepted = false;
            acceptor_.async_accept(socket, [&](const asio::error_code& ec) { accepted = !ec; });
            io_.run_for(10s);
            if (!accepted) return;
            Peer peer(std::move(socket));
            if (script) script(peer);
        });
    }
    ~ScriptedServer() {
        asio::post(io_, [this] {
            asio::error_code ignored;
            acceptor_.close(ignored);
        });
        if (thread_.joinable()) thread_.join();
    }
    std::string Url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
};

void Send(Peer& peer, const Bytes& bytes) { peer.Send(bytes); }

// Reads until `want` bytes have come or the peer has gone quiet for a second.
Bytes Receive(Peer& peer, size_t want) {
    Bytes got;
    while (got.size() < want) {
        uint8_t chunk[256];
        const size_t n = peer.ReadFor(chunk, sizeof chunk, 1000ms);
        if (n == 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Waits until the client has gone (its line closed), so the script never cuts it short.
void WaitForClose(Peer& peer) {
    uint8_t chunk[256];
    while (peer.ReadFor(chunk, sizeof chunk, 10000ms) > 0) {
    }
}

Bytes Sb(Bytes body) {
    Bytes out{IAC, SB, CP};
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), {IAC, SE});
    return out;
}

// The client's option requests (9 bytes) and its six settings requests (10 + 5 * 7 bytes).
constexpr size_t kClientHello = 9 + 10 + 5 * 7;

// A server that takes COM-PORT and answers 19200 8N1 (but not DTR and RTS).
void AcceptComPort(Peer& fd) {
    Send(fd, {IAC, DO, CP});
    Receive(fd, kClientHello);  // the client's options, then its settings
    Bytes answers;
    for (const Bytes& a : {Sb({101, 0, 0, 0x4B, 0}), Sb({102, 8}), Sb({103, 1}), Sb({104, 1})}) {
        answers.insert(answers.end(), a.begin(), a.end());
    }
    Send(fd, answers);
}

struct OpenFailure {
    const char* name;
    const char* scheme;
    ScriptedServer::Script script;
    bool listening;     // false: the port is closed before the open
    const char* cause;  // part of the message after the URL
};

const OpenFailure kOpenFailures[] = {
    {"RefusesComPort", "rfc2217",
     [](Peer& fd) {
         Send(fd, {IAC, DONT, CP});
         WaitForClose(fd);
     },
     true, "refused Com Port Control"},
    {"DropsTheConnection", "rfc2217", [](Peer&) {}, true, "closed the connection"},
    {"StaysSilent", "rfc2217", [](Peer& fd) { WaitForClose(fd); }, true,
     "did not answer the Com Port Control (RFC 2217) request"},
    {"NeverConfirmsTheSettings", "rfc2217",
     [](Peer& fd) {
         Send(fd, {IAC, DO, CP});
         WaitForClose(fd);
     },
     true, "did not confirm the line settings"},
    {"SetsAnotherBaudRate", "rfc2217",
     [](Peer& fd) {
         Send(fd, {IAC, DO, CP});
         Receive(fd, kClientHello);
         Send(fd, Sb({101, 0, 0, 0x25, 0x80}));
         WaitForClose(fd);
     },
     true, "set the baud rate 9600 instead of 19200"},
    // ser2net while another client holds its port: its Telnet greeting, then words, then the end.
    {"HeldByAnotherClient", "rfc2217",
     [](Peer& fd) {
         Send(fd, {IAC, DO, CP});
         const std::string words = "Port already in use\r\n";
         Send(fd, Bytes(words.begin(), words.end()));
     },
     true, "in use by another client"},
    {"HeldByAnotherClientRaw", "socket",
     [](Peer& fd) {
         const std::string words = "Port already in use\r\n";
         Send(fd, Bytes(words.begin(), words.end()));
     },
     true, "is busy: the server says \"Port already in use\""},
    {"HangsUpAtOnceRaw", "socket", [](Peer&) {}, true,
     "closed the connection at once (is the port in use by another client?)"},
    {"NothingListens", "rfc2217", nullptr, false, "connection refused"},
    {"NothingListensRaw", "socket", nullptr, false, "connection refused"},
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class OpenFailureTable : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTable, NamesTheUrlAndTheCauseInBoundedTime) {
    const OpenFailure& c = GetParam();
    std::string url;
    std::unique_ptr<ScriptedServer> server;
    if (c.listening) {
        server = std::make_unique<ScriptedServer>(c.script);
        url = server->Url(c.scheme);
    } else {
        url = ScriptedServer(nullptr).Url(c.scheme);  // gone again at once
    }
    auto open = std::async(std::launch::async, [&] {
        std::string error;
        auto line = OpenSerialLine(url, 19200, &error);
        return std::make_pair(line != nullptr, error);
    });
    ASSERT_EQ(open.wait_for(kHangGuard), std::future_status::ready) << "the open hangs";
    const auto [opened, error] = open.get();
    EXPECT_FALSE(opened);
    EXPECT_NE(error.find(url), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(NetLine, OpenFailureTable, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetLine, RefusesUrlsItCannotUse) {
    const struct {
        const char* name;
        const char* cause;
    } cases[] = {
        {"rfc2217://127.0.0.1", "HOST:PORT"},
        {"socket://:4000", "a host and a TCP port"},
        {"socket://127.0.0.1:0", "a host and a TCP port"},
        {"rfc2217://127.0.0.1:99999", "a host and a TCP port"},
        {"telnet://127.0.0.1:4000", "Unknown kind of serial URL"},
        {"rfc2217://127.0.0.1:18711/x", "nothing may follow the port"},
        {"socket://[::1:18711", "no closing bracket"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenSerialLine(c.name, 19200, &error)) << c.name;
        EXPECT_NE(error.find(c.cause), std::string::npos) << c.name << ": " << error;
        // The same reason without opening anything, as a command line checks its arguments.
        EXPECT_EQ(CheckSerialName(c.name), error);
    }
    for (const char* good :
         {"rfc2217://[::1]:18711", "socket://camera-bus.local:4001", "COM3", "/dev/ttyUSB0"}) {
        EXPECT_EQ(CheckSerialName(good), "") << good;
    }
}

// A raw TCP port given as rfc2217:// stays silent: the open gives up with a hint, and nothing
// of Telnet's has reached the port (it would land on the camera bus as a bad frame).
TEST(NetLine, Rfc2217WritesNothingToAPortThatIsNotTelnet) {
    std::promise<Bytes> heard;
    ScriptedServer server([&](Peer& peer) {
        Bytes got;
        uint8_t chunk[256];
        for (size_t n; (n = peer.ReadFor(chunk, sizeof chunk, 10000ms)) > 0;)
            got.insert(got.end(), chunk, chunk + n);
        heard.set_value(got);
    });
    const std::string url = server.Url("rfc2217");
    std::string error;
    EXPECT_FALSE(OpenSerialLine(url, 19200, &error));
    EXPECT_NE(error.find("did not answer the Com Port Control (RFC 2217) request"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("use " + server.Url("socket")), std::string::npos) << error;
    auto sent = heard.get_future();
    ASSERT_EQ(sent.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(sent.get(), Bytes{});
}

TEST(NetLine, CancelEndsAWaitOnTheSocket) {
    ScriptedServer server([](Peer& fd) { WaitForClose(fd); });
    std::string error;
    auto line = OpenSerialLine(server.Url("socket"), 19200, &error);
    ASSERT_TRUE(line) << error;
    auto wait = std::async(std::launch::async, [&] { return line->WaitForInput(); });
    std::this_thread::sleep_for(50ms);  // let the wait begin; a cancel before it counts too
    line->CancelWait();
    ASSERT_EQ(wait.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(wait.get(), SerialLine::Wake::kCancelled);
}

TEST(NetLine, DataBeforeTheEndIsReadThenTheLineIsLost) {
    ScriptedServer server([](Peer& fd) { Send(fd, {1, 2, 3}); });
    std::string error;
    const std::string url = server.Url("socket");
    auto line = OpenSerialLine(url, 19200, &error);
    ASSERT_TRUE(line) << error;
    Bytes got;
    for (int i = 0; i < 10; ++i) {
        const auto wake = line->WaitForInput();
        if (wake != SerialLine::Wake::kReceived) {
            EXPECT_EQ(wake, SerialLine::Wake::kLost);
            break;
        }
        uint8_t buffer[16];
        const size_t n = line->ReadAvailable(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    EXPECT_EQ(line->Problem(), url + " closed the connection");
    EXPECT_EQ(line->Write(got.data(), got.size(), 100), -1);
}

TEST(NetLine, Rfc2217CarriesFfBothWays) {
    std::promise<Bytes> heard;
    ScriptedServer server([&](Peer& fd) {
        AcceptComPort(fd);
        // The purge request comes before the data.
        const Bytes purge = Sb({12, 3});
        Bytes got = Receive(fd, purge.size() + 3);
        heard.set_value(got);
        Send(fd, {0x41, IAC, IAC, 0x42});
        WaitForClose(fd);
    });
    std::string error;
    auto line = OpenSerialLine(server.Url("rfc2217"), 19200, &error);
    ASSERT_TRUE(line) << error;
    const Bytes data{0xFF, 0x01};
    EXPECT_EQ(line->Write(data.data(), data.size(), 1000), 2);
    auto sent = heard.get_future();
    ASSERT_EQ(sent.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(sent.get(), (Bytes{IAC, SB, CP, 12, 3, IAC, SE, IAC, IAC, 0x01}));
    Bytes got;
    while (got.size() < 3 && line->WaitForInput() == SerialLine::Wake::kReceived) {
        uint8_t buffer[16];
        const size_t n = line->ReadAvailable(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, (Bytes{0x41, 0xFF, 0x42}));
}

}  // namespace
}  // namespace kes
