// The daemon as a client on the network sees it, fed message sequences: the input's first
// byte says whether a real login comes first (so that the port, data and logout paths are
// reached), the rest goes to the server as the client's bytes, in reads of the size the
// second byte says. Whatever comes, the server answers or drops the client; it never
// crashes, and it still serves a proper client afterwards.
//
// The server takes the link without TLS here (login.allow_plain): the messages, the login and
// the ports run the same code behind TLS, and a TLS handshake per input would leave little
// time for them. The TLS records themselves are OpenSSL's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvrd/DvrServer.h"

namespace {

namespace link = kes::link;

// Generous: a busy machine under the sanitizers must not pass for a server that went quiet. An
// input ends with our side closing, which the server answers by closing at once, so the wait
// runs out only when a fault holds the server; its own timeouts (below) are shorter.
constexpr int kWaitMs = 5000;

struct Fixture {
    std::unique_ptr<kes::dvrd::DvrServer> server;
    uint16_t port = 0;
};

Fixture& Server() {
    static Fixture f = [] {
        kes::dvrd::DvrConfig config;
        config.listenAddress = "127.0.0.1";
        config.listenPort = 0;
        config.maxClients = 4;
        config.timings = {2000, 1000, 3000};
        config.allowPlainLogin = true;
        // Failed logins are what the input makes most: no delay, or the proper client that
        // follows would wait for it.
        config.throttle = {0, 0, 600000, 1000000};
        config.log = [](const std::string&) {};
        config.users.push_back(
            *kes::dvrd::MakeUserEntry("admin", "24680", kes::scram::kMinIterations));
        kes::dvrd::PortEntry port;
        port.number = 2;
        kes::camsim::CameraConfig camera;
        camera.id = 1;
        port.cameras.push_back(camera);
        config.ports[2] = port;
        Fixture out;
        out.server = std::make_unique<kes::dvrd::DvrServer>(std::move(config));
        std::string error;
        out.port = out.server->Start(&error);
        if (out.port == 0) {
            std::fprintf(stderr, "server did not start: %s\n", error.c_str());
            __builtin_trap();
        }
        return out;
    }();
    return f;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SendMessage(int fd, const link::Message& m) {
    const auto wire = link::Encode(m, link::kPlainVersion);
    return wire && SendAll(fd, wire->data(), wire->size());
}

// The next message from the server; nullopt when it closes, breaks the protocol or is silent.
std::optional<link::Message> Receive(int fd, link::Decoder& decoder) {
    for (;;) {
        if (auto m = decoder.Next()) return m;
        if (decoder.Error() != 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return std::nullopt;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        decoder.Feed(buffer, static_cast<size_t>(n));
    }
}

std::optional<link::Message> Expect(int fd, link::Decoder& decoder, link::MsgType type) {
    for (;;) {
        auto m = Receive(fd, decoder);
        if (!m || m->type == type) return m;
        if (m->type != link::MsgType::Ping) return std::nullopt;
    }
}

// A proper login; false when the server did not take it.
bool LogIn(int fd, link::Decoder& decoder) {
    kes::scram::Client client("admin", "24680", {}, std::nullopt, kes::scram::kMinIterations);
    if (!SendMessage(fd, link::MakeHello(link::kPlainVersion, link::kPlainVersion)) ||
        !Expect(fd, decoder, link::MsgType::Hello) ||
        !SendMessage(fd, link::MakeAuth(link::MsgType::AuthStart, client.FirstMessage())))
        return false;
    const auto challenge = Expect(fd, decoder, link::MsgType::AuthChallenge);
    if (!challenge) return false;
    const auto proof = client.Final(challenge->Text());
    if (!proof.Ok() || !SendMessage(fd, link::MakeAuth(link::MsgType::AuthProof, proof.message)))
        return false;
    const auto ok = Expect(fd, decoder, link::MsgType::AuthOk);
    return ok && client.VerifyServerFinal(ok->Text()) == kes::scram::Error::None;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool login = (data[0] & 1) != 0;
    const size_t chunk = 1 + data[1] % 128;
    data += 2;
    size -= 2;
    const uint16_t port = Server().port;

    const int fd = Connect(port);
    if (fd < 0) __builtin_trap();  // the server stopped taking clients
    link::Decoder decoder(link::kPlainVersion);
    if (login && !LogIn(fd, decoder)) __builtin_trap();
    for (size_t at = 0; at < size; at += chunk) {
        if (!SendAll(fd, data + at, std::min(chunk, size - at))) break;
    }
    // Our side ends; read what the server answers until it closes or falls silent.
    ::shutdown(fd, SHUT_WR);
    while (Receive(fd, decoder)) {
    }
    ::close(fd);

    // The server still serves a proper client (and frees the port for the next input).
    if (login) {
        const int check = Connect(port);
        link::Decoder d(link::kPlainVersion);
        if (check < 0 || !LogIn(check, d)) __builtin_trap();
        ::close(check);
    }
    return 0;
}
