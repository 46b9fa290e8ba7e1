#include "dvrd/DvrServer.h"

#include <openssl/rand.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvrd/PortDevice.h"

namespace kes::dvrd {
namespace {

using asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the server decides to drop a client, its last Error gets this long to go out.
constexpr milliseconds kFlushOnClose{1000};
// After a failed accept (out of descriptors, say), wait a little before the next.
constexpr milliseconds kAcceptRetry{100};
constexpr size_t kReadChunk = 4096;
constexpr size_t kFakeSecretSize = 32;

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
}

std::string Describe(const tcp::socket& socket) {
    asio::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "client ?";
    return "client " + peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

struct DvrServer::Impl {
    enum class Phase { Greeting, First, Final, LoggedIn, Ended };

    struct Client;

    struct Slot {
        PortEntry entry;
        std::unique_ptr<camsim::CameraBus> bus;  // a simulated bus; nullptr for a device
        Client* owner = nullptr;
        std::shared_ptr<PortDevice> device;
    };

    struct Client {
        explicit Client(tcp::socket s)
            : socket(std::move(s)),
              deadline(socket.get_executor()),
              keepalive(socket.get_executor()),
              peer(Describe(socket)) {}
        tcp::socket socket;
        asio::steady_timer deadline;  // the login, then the flush on close
        asio::steady_timer keepalive;
        std::string peer;
        std::string user;
        Phase phase = Phase::Greeting;
        link::Decoder decoder;
        std::unique_ptr<scram::Server> scram;
        std::deque<std::vector<uint8_t>> out;
        size_t outBytes = 0;
        bool writing = false;
        bool closeWhenFlushed = false;
        Slot* slot = nullptr;
        Steady::time_point lastHeard{};
    };

    explicit Impl(DvrConfig c) : config(std::move(c)) {
        std::map<uint32_t, size_t> counts;
        for (const auto& u : config.users) {
            users[u.name] = u.verifier;
            ++counts[u.verifier.iterations];
        }
        // Unknown names get the iteration count most users have, so it gives nothing away.
        size_t best = 0;
        for (const auto& [iterations, n] : counts) {
            if (n > best) {
                best = n;
                fakeIterations = iterations;
            }
        }
        fakeSecret.resize(kFakeSecretSize);
        if (RAND_bytes(fakeSecret.data(), static_cast<int>(fakeSecret.size())) != 1) {
            fakeSecret.assign(kFakeSecretSize, 0);  // still one answer for all unknown names
        }
        for (const auto& [number, entry] : config.ports) {
            Slot& slot = slots[number];
            slot.entry = entry;
            if (entry.devicePath.empty()) {
                slot.bus = std::make_unique<camsim::CameraBus>(entry.cameras);
            }
        }
    }

    // Declared first: destroyed last, after everything that refers to it.
    asio::io_context io;
    DvrConfig config;
    tcp::acceptor acceptor{io};
    std::map<int32_t, Slot> slots;
    std::set<std::shared_ptr<Client>> clients;
    std::map<std::string, scram::Verifier> users;
    std::vector<uint8_t> fakeSecret;
    uint32_t fakeIterations = scram::kDefaultIterations;
    std::thread thread;
    std::mutex lifeMutex;  // Start, Stop, Camera
    bool started = false;
    bool stopped = false;

    void Log(const std::string& line) {
        if (config.log) {
            config.log(line);
        } else {
            std::cerr << "kestrune-dvrd: " + line + "\n" << std::flush;
        }
    }

    // --- writing -----------------------------------------------------------------------------

    void Send(const std::shared_ptr<Client>& c, const link::Message& m) {
        if (c->phase == Phase::Ended) return;
        auto wire = link::Encode(m);
        if (!wire) return;
        c->outBytes += wire->size();
        c->out.push_back(std::move(*wire));
        if (c->outBytes > kMaxClientQueue) {
            Drop(c, "does not read what it is sent; dropped", std::nullopt);
            return;
        }
        if (!c->writing) WriteNext(c);
    }

    void WriteNext(const std::shared_ptr<Client>& c) {
        if (c->out.empty()) {
            c->writing = false;
            if (c->closeWhenFlushed) CloseSocket(c);
            return;
        }
        c->writing = true;
        asio::async_write(c->socket, asio::buffer(c->out.front()),
                          [this, c](const asio::error_code& ec, size_t) {
                              if (!c->out.empty()) {
                                  c->outBytes -= c->out.front().size();
                                  c->out.pop_front();
                              }
                              if (ec) {
                                  c->writing = false;
                                  Drop(c, "connection error: " + ec.message(), std::nullopt);
                                  CloseSocket(c);
                                  return;
                              }
                              WriteNext(c);
                          });
    }

    void CloseSocket(const std::shared_ptr<Client>& c) {
        c->deadline.cancel();
        c->keepalive.cancel();
        asio::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        if (!c->writing) {
            c->out.clear();
            c->outBytes = 0;
        }
    }

    // Ends a client: frees its port and its place; with `tell`, a last Error goes out first.
    void Drop(const std::shared_ptr<Client>& c, const std::string& why,
              std::optional<uint32_t> tell) {
        if (c->phase == Phase::Ended) return;
        Log(c->peer + (c->user.empty() ? "" : " (" + c->user + ")") + ": " + why);
        c->phase = Phase::Ended;
        c->scram.reset();
        ReleasePort(c);
        clients.erase(c);
        c->keepalive.cancel();
        if (!tell) {
            CloseSocket(c);
            return;
        }
        if (auto wire = link::Encode(link::MakeError(*tell, true))) c->out.push_back(*wire);
        c->closeWhenFlushed = true;
        if (!c->writing) WriteNext(c);
        c->deadline.expires_after(kFlushOnClose);
        c->deadline.async_wait([this, c](const asio::error_code& ec) {
            if (!ec) CloseSocket(c);
        });
    }

    // --- ports -------------------------------------------------------------------------------

    void ReleasePort(const std::shared_ptr<Client>& c) {
        Slot* slot = c->slot;
        if (slot == nullptr) return;
        c->slot = nullptr;
        slot->owner = nullptr;
        if (auto device = std::move(slot->device)) device->Close();
    }

    void OpenPort(const std::shared_ptr<Client>& c, const SerialSettings& s) {
        const std::string number = std::to_string(s.PortNumber);
        if (c->slot != nullptr) {
            Send(c, link::MakeError(link::content::kOutOfOrder, false));
            return;
        }
        const auto it = slots.find(s.PortNumber);
        if (!ValidPortNumber(s.PortNumber) || it == slots.end()) {
            Log(c->peer + ": asked for port " + number + ", which is not in the port map");
            Send(c, link::MakeError(dvrerror::kInvalidPort, false));
            return;
        }
        const auto line = LineFromParams(s);
        if (!line) {
            Log(c->peer + ": asked for port " + number + " with line parameters out of range");
            Send(c, link::MakeError(dvrerror::kInvalidDevice, false));
            return;
        }
        Slot& slot = it->second;
        if (slot.owner != nullptr) {
            Log(c->peer + ": asked for port " + number + ", which " + slot.owner->peer + " holds");
            Send(c, link::MakeError(dvrerror::kDeviceBusy, false));
            return;
        }
        std::shared_ptr<PortDevice> device;
        std::string why;
        if (slot.bus) {
            device = OpenSimulatedBusDevice(io, *slot.bus);
        } else {
            device = OpenSerialPortDevice(io, slot.entry.devicePath,
                                          slot.entry.fixedLine.value_or(*line), &why);
        }
        if (!device) {
            Log(c->peer + ": cannot open port " + number + ": " + why);
            Send(c, link::MakeError(dvrerror::kDeviceOpenFail, false));
            return;
        }
        slot.owner = c.get();
        slot.device = device;
        c->slot = &slot;
        std::weak_ptr<Client> weak = c;
        PortDevice::Callbacks callbacks;
        callbacks.data = [this, weak](const uint8_t* data, size_t n) {
            if (auto client = weak.lock()) RelayBack(client, data, n);
        };
        callbacks.failed = [this, weak, number](uint32_t code, const std::string& why) {
            auto client = weak.lock();
            if (!client) return;
            Log(client->peer + ": port " + number + " failed (" + why + "); closed");
            ReleasePort(client);
            Send(client, link::MakeError(code, false));
            Send(client, link::MakeSimple(link::MsgType::PortClosed));
        };
        device->Start(std::move(callbacks));
        Log(c->peer + " (" + c->user + "): opened port " + number +
            (slot.bus ? " (simulated cameras)" : " (" + slot.entry.devicePath + ")"));
        Send(c, link::MakePortOpened(s.PortNumber));
    }

    void Relay(const std::shared_ptr<Client>& c, const std::vector<uint8_t>& bytes) {
        if (c->slot == nullptr || !c->slot->device) {
            Send(c, link::MakeError(dvrerror::kDeviceNotOpened, false));
            return;
        }
        if (c->slot->device->Queued() + bytes.size() > kMaxDeviceQueue) {
            Send(c, link::MakeError(dvrerror::kDeviceTxBufferOverflow, false));
            return;
        }
        c->slot->device->Write(bytes);
    }

    void RelayBack(const std::shared_ptr<Client>& c, const uint8_t* data, size_t n) {
        if (c->phase != Phase::LoggedIn) return;
        for (size_t at = 0; at < n; at += link::kMaxDataLength) {
            Send(c, link::MakeData(data + at, std::min(link::kMaxDataLength, n - at)));
        }
    }

    // --- a client's life ---------------------------------------------------------------------

    asio::awaitable<void> Accept() {
        for (;;) {
            asio::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                Log("cannot accept a connection: " + ec.message());
                asio::steady_timer pause(io, kAcceptRetry);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            auto c = std::make_shared<Client>(std::move(socket));
            if (clients.size() >= config.maxClients) {
                Log(c->peer + ": refused, already serving " + std::to_string(clients.size()) +
                    " clients");
                CloseSocket(c);
                continue;
            }
            asio::error_code ignored;
            c->socket.set_option(tcp::no_delay(true), ignored);
            clients.insert(c);
            Log(c->peer + ": connected");
            asio::co_spawn(io, Serve(c), asio::detached);
        }
    }

    asio::awaitable<void> Serve(std::shared_ptr<Client> c) {
        c->lastHeard = Steady::now();
        c->deadline.expires_after(milliseconds(config.timings.loginTimeoutMs));
        c->deadline.async_wait([this, c](const asio::error_code& ec) {
            if (ec || c->phase == Phase::LoggedIn) return;
            Drop(c, "did not log in in time; dropped", std::nullopt);
        });
        std::vector<uint8_t> buffer(kReadChunk);
        for (;;) {
            asio::error_code ec;
            const size_t n = co_await c->socket.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (c->phase == Phase::Ended) co_return;
            if (ec) {
                Drop(c, ec == asio::error::eof ? "closed the connection" : "gone: " + ec.message(),
                     std::nullopt);
                co_return;
            }
            c->lastHeard = Steady::now();
            c->decoder.Feed(buffer.data(), n);
            while (auto m = c->decoder.Next()) {
                Handle(c, *m);
                if (c->phase == Phase::Ended) co_return;
            }
            if (const uint32_t bad = c->decoder.Error()) {
                Drop(c, "sent a malformed packet (" + Hex(bad) + "); dropped", bad);
                co_return;
            }
        }
    }

    asio::awaitable<void> Keepalive(std::shared_ptr<Client> c) {
        for (;;) {
            asio::error_code ec;
            c->keepalive.expires_after(milliseconds(config.timings.keepaliveMs));
            co_await c->keepalive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || c->phase != Phase::LoggedIn) co_return;
            if (Steady::now() - c->lastHeard >= milliseconds(config.timings.idleTimeoutMs)) {
                Drop(c, "silent too long; dropped", std::nullopt);
                co_return;
            }
            Send(c, link::MakeSimple(link::MsgType::Ping));
        }
    }

    void Handle(const std::shared_ptr<Client>& c, const link::Message& m) {
        using link::MsgType;
        if (m.type == MsgType::Ping) return;
        if (m.type == MsgType::Error) {
            Log(c->peer + ": reports error " + Hex(m.code));
            return;
        }
        switch (c->phase) {
            case Phase::Greeting:
                if (m.type != MsgType::Hello) break;
                if (m.minVersion > link::kVersion || m.maxVersion < link::kVersion) {
                    Drop(c, "speaks no protocol version of ours", link::content::kNoCommonVersion);
                    return;
                }
                c->phase = Phase::First;
                Send(c, link::MakeHello());
                return;
            case Phase::First: {
                if (m.type != MsgType::AuthStart) break;
                c->scram = std::make_unique<scram::Server>(
                    [this](const std::string& user) -> std::optional<scram::Verifier> {
                        const auto it = users.find(user);
                        if (it == users.end()) return std::nullopt;
                        return it->second;
                    },
                    fakeSecret, fakeIterations);
                const scram::Step step = c->scram->First(m.Text());
                if (!step.Ok()) {
                    Drop(c, "sent a malformed login; dropped", link::content::kBadLoginMessage);
                    return;
                }
                c->phase = Phase::Final;
                Send(c, link::MakeAuth(MsgType::AuthChallenge, step.message));
                return;
            }
            case Phase::Final: {
                if (m.type != MsgType::AuthProof) break;
                const scram::Step step = c->scram->Final(m.Text());
                if (step.error == scram::Error::AuthFailed) {
                    // No name here: people type passwords into the name field too.
                    Drop(c, "login refused (wrong user ID or password)",
                         link::content::kLoginRefused);
                    return;
                }
                if (!step.Ok()) {
                    Drop(c, "sent a malformed login; dropped", link::content::kBadLoginMessage);
                    return;
                }
                c->user = c->scram->User();
                c->scram.reset();
                c->phase = Phase::LoggedIn;
                c->deadline.cancel();
                Log(c->peer + ": logged in as " + c->user);
                Send(c, link::MakeAuth(MsgType::AuthOk, step.message));
                asio::co_spawn(io, Keepalive(c), asio::detached);
                return;
            }
            case Phase::LoggedIn:
                switch (m.type) {
                    case MsgType::OpenPort:
                        OpenPort(c, m.port);
                        return;
                    case MsgType::ClosePort:
                        if (c->slot != nullptr) {
                            Log(c->peer + " (" + c->user + "): closed port " +
                                std::to_string(c->slot->entry.number));
                        }
                        ReleasePort(c);
                        Send(c, link::MakeSimple(MsgType::PortClosed));
                        return;
                    case MsgType::Data:
                        Relay(c, m.bytes);
                        return;
                    case MsgType::Logout:
                        Drop(c, "logged out", std::nullopt);
                        return;
                    default:
                        Send(c, link::MakeError(link::content::kOutOfOrder, false));
                        return;
                }
            case Phase::Ended:
                return;
        }
        Drop(c, "sent a message out of order; dropped", link::content::kOutOfOrder);
    }
};

// ---------------------------------------------------------------------------------------------

DvrServer::DvrServer(DvrConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

DvrServer::~DvrServer() { Stop(); }

uint16_t DvrServer::Start(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    if (s.started) {
        *error = "The DVR server was started already";
        return 0;
    }
    const std::string where =
        s.config.listenAddress + " port " + std::to_string(s.config.listenPort);
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(s.config.listenAddress, ec);
    if (ec) {
        *error = "The listen address '" + s.config.listenAddress +
                 "' is not a numeric IP address: write one such as 127.0.0.1";
        return 0;
    }
    const tcp::endpoint endpoint(address, s.config.listenPort);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignore;
        s.acceptor.close(ignore);
        *error = "Cannot listen on " + where + ": " + ec.message() +
                 ". Choose another port or address, or end the program that uses it";
        return 0;
    }
    const uint16_t port = s.acceptor.local_endpoint(ec).port();
    s.started = true;
    asio::co_spawn(s.io, s.Accept(), asio::detached);
    s.thread = std::thread([&s] { s.io.run(); });
    s.Log("listening on " + s.config.listenAddress + " port " + std::to_string(port) + ", " +
          std::to_string(s.config.users.size()) + " user(s), " +
          std::to_string(s.config.ports.size()) + " port(s)");
    return port;
}

void DvrServer::Stop() {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    if (!s.started || s.stopped) {
        s.stopped = true;
        return;
    }
    s.stopped = true;
    asio::post(s.io, [&s] {
        asio::error_code ignored;
        s.acceptor.close(ignored);
        for (const auto& c : std::set(s.clients)) {
            s.ReleasePort(c);
            s.CloseSocket(c);
        }
        s.clients.clear();
        s.io.stop();
    });
    s.thread.join();
    s.Log("stopped");
}

std::optional<camsim::CameraRecord> DvrServer::Camera(int32_t portNumber, uint8_t id) {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifeMutex);
    const auto it = s.slots.find(portNumber);
    if (it == s.slots.end() || !it->second.bus) return std::nullopt;
    camsim::CameraBus& bus = *it->second.bus;
    auto read = [&bus, id]() -> std::optional<camsim::CameraRecord> {
        const camsim::CameraRecord* record = bus.Find(id);
        if (record == nullptr) return std::nullopt;
        return *record;
    };
    if (!s.started || s.stopped) return read();
    // The bus belongs to the I/O thread while it runs.
    std::promise<std::optional<camsim::CameraRecord>> result;
    asio::post(s.io, [&] { result.set_value(read()); });
    return result.get_future().get();
}

}  // namespace kes::dvrd
