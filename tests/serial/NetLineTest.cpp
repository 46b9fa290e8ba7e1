// Serial lines on a device server, against a scripted server on loopback: the ways an open
// fails (each named by URL and cause, none hanging), a wait that another thread cancels, the
// end of the connection, and data both ways through Telnet's 0xFF doubling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "serial/SerialLine.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Only a hang reaches this: every open ends within kNetworkOpenTimeoutMs.
constexpr auto kHangGuard = 10s;

constexpr uint8_t IAC = 255, DO = 253, DONT = 254, SB = 250, SE = 240, CP = 44;

// Listens on 127.0.0.1 and runs a script on the first connection.
class ScriptedServer {
  public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedServer(Script script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            if (script) script(fd);
            ::close(fd);
        });
    }
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string Url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void Send(int fd, const Bytes& bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads until `want` bytes have come or the peer has gone quiet for a second.
Bytes Receive(int fd, size_t want) {
    Bytes got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        uint8_t chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Waits until the client has gone (its line closed), so the script never cuts it short.
void WaitForClose(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        uint8_t chunk[256];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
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
void AcceptComPort(int fd) {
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
     [](int fd) {
         Send(fd, {IAC, DONT, CP});
         WaitForClose(fd);
     },
     true, "refused Com Port Control"},
    {"DropsTheConnection", "rfc2217", [](int) {}, true, "closed the connection"},
    {"StaysSilent", "rfc2217", [](int fd) { WaitForClose(fd); }, true,
     "did not answer the Com Port Control (RFC 2217) request"},
    {"NeverConfirmsTheSettings", "rfc2217",
     [](int fd) {
         Send(fd, {IAC, DO, CP});
         WaitForClose(fd);
     },
     true, "did not confirm the line settings"},
    {"SetsAnotherBaudRate", "rfc2217",
     [](int fd) {
         Send(fd, {IAC, DO, CP});
         Receive(fd, kClientHello);
         Send(fd, Sb({101, 0, 0, 0x25, 0x80}));
         WaitForClose(fd);
     },
     true, "set the baud rate 9600 instead of 19200"},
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
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenSerialLine(c.name, 19200, &error)) << c.name;
        EXPECT_NE(error.find(c.cause), std::string::npos) << c.name << ": " << error;
    }
}

TEST(NetLine, CancelEndsAWaitOnTheSocket) {
    ScriptedServer server([](int fd) { WaitForClose(fd); });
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
    ScriptedServer server([](int fd) { Send(fd, {1, 2, 3}); });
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
    ScriptedServer server([&](int fd) {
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
