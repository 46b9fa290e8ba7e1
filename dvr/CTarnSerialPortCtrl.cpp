#include "dvr/CTarnSerialPortCtrl.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/Asio.h"
#include "core/AsioSsl.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"

namespace kes {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After we decide to end a link, queued messages (a Logout, a last Error) get this long to
// reach the DVR before the socket is closed regardless.
constexpr milliseconds kFlushOnCloseTimeout{1000};
// Beyond that deadline, how long the destructor lets the I/O thread finish on its own.
constexpr milliseconds kStopMargin{500};
constexpr size_t kReadChunk = 4096;

// Errors that answer an OpenPort: the open did not happen.
bool RefusesOpen(uint32_t code) {
    return code == dvrerror::kInvalidPort || code == dvrerror::kInvalidDevice ||
           code == dvrerror::kDeviceBusy || code == dvrerror::kDeviceOpenFail ||
           code == link::content::kOutOfOrder;
}

// TLS 1.3 only; the DVR's certificate is self-signed and checked against its pin, not a CA.
asio::ssl::context MakeClientContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

bool EndOfStream(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct CTarnSerialPortCtrl::Impl {
    // What events and answers need after the control may be gone: they find it through this.
    struct Hub {
        std::atomic<DvrEvents*> sink{nullptr};
        std::mutex mutex;
        CTarnSerialPortCtrl::Impl* impl = nullptr;  // cleared when the control goes
    };

    enum class Phase { Connecting, Greeting, Challenge, Proof, LoggedIn, Ended };

    struct Outgoing {
        std::vector<uint8_t> wire;
        size_t dataBytes = 0;  // counted in pending_
    };

    // One connection, from Login to its end. Lives on the I/O thread only.
    struct Link {
        Link(asio::io_context& io, asio::ssl::context& tls)
            : stream(std::make_unique<TlsStream>(io, tls)),
              deadline(io),
              keepalive(io),
              answered(io) {}
        std::unique_ptr<TlsStream> stream;
        asio::steady_timer deadline;  // the login, then the flush on close
        asio::steady_timer keepalive;
        asio::steady_timer answered;  // wakes the login when the person has decided on a key
        std::optional<bool> trustAnswer;
        Phase phase = Phase::Connecting;
        bool tcpUp = false;
        std::unique_ptr<scram::Client> scram;
        uint8_t version = link::kLowestTlsVersion;  // until the greeting has chosen one
        link::Decoder decoder{link::kLowestTlsVersion};
        Steady::time_point lastHeard{};
        std::deque<Outgoing> out;
        bool writing = false;
        bool closeWhenFlushed = false;
        bool reading = false;   // Run's read loop is alive
        bool portOpen = false;  // the DVR says a port is open
        bool wantOpen = false;  // the last port request was an open
        std::optional<SerialSettings> openAfterLogin;
        uint64_t login = 0;  // the Login call that made it
        // A question to the DVR's record: the answer so far, and who waits for it.
        std::string recordAnswer;
        std::function<void(std::optional<std::string>)> recordDone;
        std::string host;  // as Login was given it, for the device credential's file
        uint16_t port = 0;
        std::string user;
    };

    // How a link ends, as events: [8] [5 or 6] [2 if TCP was up] [error].
    struct Ending {
        std::optional<uint32_t> error;
        int32_t firstStatus = 0;                 // 6 keepalive lost, 5 logged out
        bool portClosed = false;                 // 8 before the rest
        bool tellPeer = false;                   // send Error(error, closing) before closing
        std::optional<link::Message> lastWords;  // Logout
    };
    static Ending Because(uint32_t error, bool tellPeer = false) {
        Ending e;
        e.error = error;
        e.tellPeer = tellPeer;
        return e;
    }

    Impl(Dispatcher d, link::Timings t, uint32_t m)
        : dispatcher(std::move(d)), timings(t), minIterations(m) {
        hub->impl = this;
    }

    Dispatcher dispatcher;
    const link::Timings timings;
    const uint32_t minIterations;
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    asio::io_context io;
    // Made by the first login (I/O thread): OpenSSL's set-up costs megabytes that a window
    // without a link should not hold.
    std::optional<asio::ssl::context> tls;
    asio::ssl::context& Tls() {
        if (!tls) tls.emplace(MakeClientContext());
        return *tls;
    }
    DvrKeyTrust trust;                                // I/O thread only
    std::map<std::string, std::string> acceptedKeys;  // this run's answers, by endpoint
    std::atomic<bool> askingUser{false};
    mutable std::mutex detailMutex;
    DvrErrorDetail detail;        // guarded by detailMutex
    Steady::time_point detailAt;  // when it came
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<Link> current;  // I/O thread only
    std::atomic<bool> portOpen{false};
    std::atomic<size_t> pending{0};
    std::atomic<bool> closing{false};      // the control is being destroyed: no more events
    std::atomic<uint64_t> loginsAsked{0};  // Login calls so far
    std::atomic<uint64_t> loginEnded{0};   // the last of them whose link ended before its login
    std::promise<void> ranOutPromise;      // the I/O thread has no more work
    std::future<void> ranOut = ranOutPromise.get_future();
    std::thread thread;

    // --- events ------------------------------------------------------------------------------

    void Dispatch(std::function<void(DvrEvents&)> fn) {
        if (closing) return;
        auto run = [hub = hub, fn = std::move(fn)] {
            if (DvrEvents* sink = hub->sink.load()) fn(*sink);
        };
        if (dispatcher) {
            dispatcher(std::move(run));
        } else {
            run();
        }
    }
    void EmitStatus(int32_t code) {
        Dispatch([code](DvrEvents& s) { s.StatusChanged(code); });
    }
    void EmitError(uint32_t code) {
        Dispatch([code](DvrEvents& s) { s.ErrorOccurred(code); });
    }
    void SetDetail(DvrErrorDetail d) {
        std::lock_guard lock(detailMutex);
        detail = std::move(d);
        detailAt = Steady::now();
    }
    void EmitData(std::vector<uint8_t> bytes) {
        Dispatch([bytes = std::move(bytes)](DvrEvents& s) {
            s.DataReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
        });
    }

    // --- writing -----------------------------------------------------------------------------

    void Send(const std::shared_ptr<Link>& l, const link::Message& m, size_t dataBytes = 0) {
        auto wire = link::Encode(m, l->version);
        if (!wire) {
            pending -= dataBytes;
            return;
        }
        l->out.push_back({std::move(*wire), dataBytes});
        if (!l->writing) WriteNext(l);
    }

    void WriteNext(const std::shared_ptr<Link>& l) {
        if (l->out.empty()) {
            l->writing = false;
            if (l->closeWhenFlushed) {
                // Our side is done. The read loop takes what the DVR still sends until it closes
                // its side (within the flush deadline): closing with unread bytes would send it a
                // reset, which can destroy our last words before it reads them.
                if (l->reading) {
                    asio::error_code ignored;
                    l->stream->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                } else {
                    CloseSocket(l);
                }
            }
            return;
        }
        l->writing = true;
        asio::async_write(*l->stream, asio::buffer(l->out.front().wire),
                          [this, l](const asio::error_code& ec, size_t) {
                              pending -= l->out.front().dataBytes;
                              l->out.pop_front();
                              if (ec) {
                                  l->writing = false;
                                  if (l->phase != Phase::Ended) {
                                      End(l, Because(dvrerror::kSocketError));
                                  }
                                  CloseSocket(l);
                                  return;
                              }
                              WriteNext(l);
                          });
    }

    // Closes at once; messages not yet written are dropped.
    void CloseSocket(const std::shared_ptr<Link>& l) {
        l->deadline.cancel();
        l->keepalive.cancel();
        l->answered.cancel();
        asio::error_code ignored;
        l->stream->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        l->stream->next_layer().close(ignored);
        if (!l->writing) {
            for (const auto& o : l->out) pending -= o.dataBytes;
            l->out.clear();
        }
    }

    // --- the end of a link -------------------------------------------------------------------

    void End(const std::shared_ptr<Link>& l, Ending e) {
        if (l->phase == Phase::Ended) return;
        const bool inLogin = l->phase != Phase::LoggedIn;
        l->phase = Phase::Ended;
        if (auto done = std::exchange(l->recordDone, nullptr)) done(std::nullopt);
        l->scram.reset();
        if (current == l) {
            current.reset();
            portOpen = false;
        }
        if (e.portClosed) EmitStatus(dvrstatus::kSerialPortClosed);
        if (e.firstStatus != 0) EmitStatus(e.firstStatus);
        if (l->tcpUp) EmitStatus(dvrstatus::kDisconnected);
        if (e.error) EmitError(*e.error);
        if (inLogin && l->login != 0) loginEnded = l->login;

        if (e.tellPeer && e.error) {
            l->out.push_back({*link::Encode(link::MakeError(*e.error, true), l->version), 0});
        }
        if (e.lastWords) l->out.push_back({*link::Encode(*e.lastWords, l->version), 0});
        if (!l->tcpUp || l->out.empty()) {
            CloseSocket(l);
            return;
        }
        l->keepalive.cancel();
        l->closeWhenFlushed = true;
        if (!l->writing) WriteNext(l);
        l->deadline.expires_after(kFlushOnCloseTimeout);
        l->deadline.async_wait([this, l](const asio::error_code& ec) {
            if (!ec) CloseSocket(l);
        });
    }

    // --- the link's life ---------------------------------------------------------------------

    void ArmLoginDeadline(const std::shared_ptr<Link>& l) {
        l->deadline.expires_after(milliseconds(timings.loginTimeoutMs));
        l->deadline.async_wait([this, l](const asio::error_code& e) {
            if (e || l->phase == Phase::LoggedIn) return;
            SetDetail({dvrerror::kConnectFail, 0,
                       "the login did not finish within " +
                           std::to_string((timings.loginTimeoutMs + 999) / 1000) + " s"});
            End(l, Because(dvrerror::kConnectFail));
        });
    }

    // Hands a key question to the person (through the dispatcher); the answer wakes the login.
    void Ask(const std::shared_ptr<Link>& l, const DvrKeyQuestion& question) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void(bool)> answer = [hub = hub, l, once](bool yes) {
            if (once->exchange(true)) return;
            std::lock_guard lock(hub->mutex);
            if (Impl* impl = hub->impl) {
                asio::post(impl->io, [l, yes] {
                    l->trustAnswer = yes;
                    l->answered.cancel();
                });
            }
        };
        auto run = [hub = hub, ask = trust.ask, question, answer = std::move(answer)] {
            {
                std::lock_guard lock(hub->mutex);
                if (hub->impl == nullptr) return;  // the control is gone: nobody waits
            }
            ask(question, answer);
        };
        if (dispatcher) {
            dispatcher(std::move(run));
        } else {
            run();
        }
    }

    // Connects and makes the TLS handshake; then the DVR's key must be pinned, or accepted by
    // the person, before the login goes on. After a new key is accepted the link is made
    // afresh, since the DVR does not wait for a person to make up their mind.
    asio::awaitable<bool> Connect(std::shared_ptr<Link> l, tcp::endpoint endpoint,
                                  std::string host) {
        asio::error_code ec;
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                asio::error_code ignored;
                l->stream->next_layer().close(ignored);
                l->stream = std::make_unique<TlsStream>(io, Tls());
                ArmLoginDeadline(l);
            }
            co_await l->stream->next_layer().async_connect(
                endpoint, asio::redirect_error(asio::use_awaitable, ec));
            if (l->phase == Phase::Ended) co_return false;
            if (ec) {
                End(l, Because(dvrerror::kConnectFail));
                co_return false;
            }
            l->tcpUp = true;
            asio::error_code ignored;
            l->stream->next_layer().set_option(tcp::no_delay(true), ignored);
            co_await l->stream->async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
            if (l->phase == Phase::Ended) co_return false;
            if (ec) {
                End(l, Because(EndOfStream(ec) ? dvrerror::kDisconnected : dvrerror::kConnectFail));
                co_return false;
            }
            X509* certificate = SSL_get1_peer_certificate(l->stream->native_handle());
            const std::string fingerprint = tls::Fingerprint(certificate);
            auto binding = tls::ServerEndPointBinding(certificate);
            X509_free(certificate);
            if (fingerprint.empty() || !binding) {
                End(l, Because(dvrerror::kConnectFail));
                co_return false;
            }
            DvrKeyQuestion question;
            KeyVerdict verdict = JudgeKey(trust, host, endpoint.port(), fingerprint, &question);
            const auto accepted = acceptedKeys.find(DvrEndpoint(host, endpoint.port()));
            if (verdict == KeyVerdict::Unknown && accepted != acceptedKeys.end() &&
                accepted->second == fingerprint) {
                verdict = KeyVerdict::Trusted;
            }
            if (verdict == KeyVerdict::Trusted) {
                l->scram->SetChannelBinding(std::move(*binding));
                co_return true;
            }
            if (verdict == KeyVerdict::Changed || !trust.ask || attempt > 0) {
                if (verdict == KeyVerdict::Changed && trust.ask) Ask(l, question);
                End(l, Because(dvrerror::kConnectFail));
                co_return false;
            }
            // A new key: the person decides, with no login timeout meanwhile.
            l->deadline.cancel();
            askingUser = true;
            Ask(l, question);
            l->answered.expires_at(asio::steady_timer::time_point::max());
            co_await l->answered.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            askingUser = false;
            if (l->phase == Phase::Ended) co_return false;
            if (!l->trustAnswer.value_or(false)) {
                End(l, Because(dvrerror::kConnectFail));
                co_return false;
            }
            acceptedKeys[DvrEndpoint(host, endpoint.port())] = fingerprint;
            if (!trust.knownFile.empty()) {
                PinKey(trust.knownFile, host, endpoint.port(), fingerprint, nullptr);
            }
        }
    }

    asio::awaitable<void> Run(std::shared_ptr<Link> l, std::string address, uint16_t port) {
        asio::error_code ec;
        const asio::ip::address ip = asio::ip::make_address(address, ec);
        if (ec || port == 0) {
            End(l, Because(dvrerror::kConnectFail));
            co_return;
        }
        l->host = ip.to_string();  // as the DVR's key is pinned
        ArmLoginDeadline(l);
        if (!co_await Connect(l, tcp::endpoint(ip, port), ip.to_string())) co_return;
        l->phase = Phase::Greeting;
        l->lastHeard = Steady::now();
        Send(l, link::MakeHello());

        std::vector<uint8_t> buffer(kReadChunk);
        l->reading = true;
        struct NotReading {
            Link& l;
            ~NotReading() { l.reading = false; }
        } notReading{*l};
        for (;;) {
            const size_t n = co_await l->stream->async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (l->phase == Phase::Ended) {
                // Ending with last words: read on, and drop, until the DVR closes its side.
                if (l->closeWhenFlushed && !ec) continue;
                if (l->closeWhenFlushed) CloseSocket(l);
                co_return;
            }
            if (ec) {
                uint32_t reason = dvrerror::kSocketError;
                if (EndOfStream(ec)) {
                    const uint32_t cut = l->decoder.Finish();
                    reason = cut != 0 ? cut : dvrerror::kDisconnected;
                }
                End(l, Because(reason));
                co_return;
            }
            l->lastHeard = Steady::now();
            l->decoder.Feed(buffer.data(), n);
            while (auto m = l->decoder.Next()) {
                Handle(l, *m);
                if (l->phase == Phase::Ended) co_return;
            }
            if (const uint32_t bad = l->decoder.Error()) {
                End(l, Because(bad, true));
                co_return;
            }
        }
    }

    asio::awaitable<void> Keepalive(std::shared_ptr<Link> l) {
        asio::error_code ec;
        for (;;) {
            l->keepalive.expires_after(milliseconds(timings.keepaliveMs));
            co_await l->keepalive.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || l->phase != Phase::LoggedIn) co_return;
            if (Steady::now() - l->lastHeard >= milliseconds(timings.idleTimeoutMs)) {
                Ending e;
                e.firstStatus = kStatusKeepaliveLost;
                End(l, e);
                co_return;
            }
            Send(l, link::MakeSimple(link::MsgType::Ping));
        }
    }

    void Handle(const std::shared_ptr<Link>& l, const link::Message& m) {
        using link::MsgType;
        if (m.type == MsgType::Ping) return;
        if (m.type == MsgType::Error) {
            SetDetail({m.code, m.retryAfterMs, m.cause});
            // The DVR's own reason, at once: a DVR that says it closes but does not, or that
            // refuses the login without closing, does not leave us waiting for the time-out.
            if (m.closing || l->phase != Phase::LoggedIn) {
                End(l, Because(m.code));
                return;
            }
            if (l->wantOpen && !l->portOpen && RefusesOpen(m.code)) l->wantOpen = false;
            EmitError(m.code);
            return;
        }
        switch (l->phase) {
            case Phase::Greeting: {
                if (m.type != MsgType::Hello) break;
                const uint8_t version = link::CommonVersion(
                    m.minVersion, m.maxVersion, link::kLowestTlsVersion, link::kVersion);
                if (version == 0) {
                    End(l, Because(link::content::kNoCommonVersion, true));
                    return;
                }
                l->version = version;
                l->decoder.SetVersion(version);
                l->phase = Phase::Challenge;
                // This device's credential for the user, which lets its login through a flood
                // of guessers (a DVR that does not know it looks at the login as any other).
                if (version >= link::kDeviceCredentialVersion) {
                    const auto credential = FindDeviceCredential(
                        DeviceCredentialsFile(trust.knownFile), l->host, l->port, l->user);
                    if (credential && credential->size() <= link::kMaxDeviceCredential) {
                        Send(l, link::MakeAuth(MsgType::AuthDevice, *credential));
                    }
                }
                Send(l, link::MakeAuth(MsgType::AuthStart, l->scram->FirstMessage()));
                return;
            }
            case Phase::Challenge: {
                if (m.type != MsgType::AuthChallenge) break;
                const scram::Step step = l->scram->Final(m.Text());
                if (!step.Ok()) {
                    if (step.error == scram::Error::Iterations) {
                        SetDetail({link::content::kBadLoginMessage, 0,
                                   "the DVR's login asks for an iteration count outside the " +
                                       std::to_string(minIterations) + " to " +
                                       std::to_string(scram::kMaxIterations) +
                                       " this program accepts (a DVR set up long ago, or one "
                                       "that is not what it claims)"});
                    }
                    End(l, Because(link::content::kBadLoginMessage, true));
                    return;
                }
                l->phase = Phase::Proof;
                Send(l, link::MakeAuth(MsgType::AuthProof, step.message));
                return;
            }
            case Phase::Proof: {
                if (m.type != MsgType::AuthOk) break;
                if (l->scram->VerifyServerFinal(m.Text()) != scram::Error::None) {
                    End(l, Because(link::content::kLoginRefused, true));
                    return;
                }
                l->scram.reset();
                l->phase = Phase::LoggedIn;
                l->deadline.cancel();
                EmitStatus(dvrstatus::kLoginCompleted);
                asio::co_spawn(io, Keepalive(l), asio::detached);
                if (l->openAfterLogin) {
                    l->wantOpen = true;
                    Send(l, link::MakeOpenPort(*l->openAfterLogin));
                    l->openAfterLogin.reset();
                }
                return;
            }
            case Phase::LoggedIn:
                switch (m.type) {
                    case MsgType::PortOpened:
                        l->portOpen = true;
                        portOpen = l->wantOpen;
                        EmitStatus(dvrstatus::kSerialPortOpened);
                        return;
                    case MsgType::PortClosed:
                        l->portOpen = false;
                        portOpen = false;
                        EmitStatus(dvrstatus::kSerialPortClosed);
                        return;
                    case MsgType::Data:
                        if (l->portOpen) EmitData(m.bytes);
                        return;
                    case MsgType::RecordPart:
                        if (!l->recordDone) break;
                        // A DVR that would send without end is cut off.
                        if (l->recordAnswer.size() + m.bytes.size() > kMaxRecordAnswer) {
                            End(l, Because(link::content::kOutOfOrder, true));
                            return;
                        }
                        l->recordAnswer.append(m.bytes.begin(), m.bytes.end());
                        if (m.last) {
                            std::exchange(l->recordDone, nullptr)(std::move(l->recordAnswer));
                            l->recordAnswer.clear();
                        }
                        return;
                    case MsgType::DeviceCredential:
                        // Kept for the next login; without a file (the demo, a given
                        // fingerprint alone) it is let go.
                        SaveDeviceCredential(DeviceCredentialsFile(trust.knownFile), l->host,
                                             l->port, l->user, std::string(m.Text()), nullptr);
                        return;
                    default:
                        break;
                }
                break;
            case Phase::Connecting:
            case Phase::Ended:
                break;
        }
        End(l, Because(link::content::kOutOfOrder, true));
    }

    // --- requests (I/O thread) ---------------------------------------------------------------

    void DoLogin(uint64_t login, std::string address, uint16_t port, std::string user,
                 const std::string& password) {
        DoLogout();
        SetDetail({});
        auto l = std::make_shared<Link>(io, Tls());
        l->login = login;
        if (!scram::ValidUserName(user)) {
            // A name the link cannot carry: refused at once, as a DVR would refuse it.
            current = l;
            End(l, Because(link::content::kLoginRefused));
            return;
        }
        l->port = port;
        l->user = user;
        l->scram = std::make_unique<scram::Client>(std::move(user), password, std::string(),
                                                   std::nullopt, minIterations);
        current = l;
        asio::co_spawn(io, Run(l, std::move(address), port), asio::detached);
    }

    void DoLogout() {
        if (!current) return;
        auto l = current;
        Ending e;
        if (l->phase == Phase::LoggedIn) {
            e.portClosed = l->portOpen;
            e.firstStatus = kStatusLoggedOut;
            e.lastWords = link::MakeSimple(link::MsgType::Logout);
        }
        End(l, e);
    }

    void DoOpen(const SerialSettings& settings) {
        if (!current) {
            EmitError(link::content::kOutOfOrder);
            return;
        }
        if (current->phase != Phase::LoggedIn) {
            current->openAfterLogin = settings;
            return;
        }
        current->wantOpen = true;
        Send(current, link::MakeOpenPort(settings));
    }

    void DoClose() {
        if (!current) return;
        current->openAfterLogin.reset();
        if (current->phase == Phase::LoggedIn && (current->portOpen || current->wantOpen)) {
            current->wantOpen = false;
            Send(current, link::MakeSimple(link::MsgType::ClosePort));
        }
    }

    void DoSend(std::vector<uint8_t> bytes) {
        if (!current || current->phase != Phase::LoggedIn || !current->portOpen) {
            pending -= bytes.size();
            EmitError(dvrerror::kDeviceNotOpened);
            return;
        }
        Send(current, link::MakeData(bytes.data(), bytes.size()), bytes.size());
    }
};

// ---------------------------------------------------------------------------------------------

CTarnSerialPortCtrl::CTarnSerialPortCtrl(Dispatcher dispatcher, link::Timings timings,
                                         uint32_t minIterations)
    : impl_(std::make_unique<Impl>(std::move(dispatcher), timings, minIterations)) {
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->io.run();
        impl->ranOutPromise.set_value();
    });
}

CTarnSerialPortCtrl::~CTarnSerialPortCtrl() {
    impl_->hub->sink = nullptr;
    {
        std::lock_guard lock(impl_->hub->mutex);
        impl_->hub->impl = nullptr;
    }
    impl_->closing = true;
    // Close a live link at once (the DVR sees the connection end and frees the port). A link
    // that is ending (a Logout just asked for) keeps its bounded flush: the thread runs out of
    // work once every link is closed, which the flush deadline bounds; it is stopped after that.
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->current) impl->CloseSocket(impl->current);
        impl->work.reset();
    });
    if (impl_->ranOut.wait_for(kFlushOnCloseTimeout + kStopMargin) != std::future_status::ready)
        impl_->io.stop();
    impl_->thread.join();
}

void CTarnSerialPortCtrl::Login(const std::string& address, uint16_t port, const std::string& user,
                                const std::string& password) {
    // One copy of the password, wiped when the request is done with (or dropped unrun).
    std::shared_ptr<std::string> pw(new std::string(password), [](std::string* p) {
        scram::Wipe(*p);
        delete p;
    });
    const uint64_t login = ++impl_->loginsAsked;
    asio::post(impl_->io, [impl = impl_.get(), login, address = std::string(address), port,
                           user = std::string(user), pw]() mutable {
        impl->DoLogin(login, std::move(address), port, std::move(user), *pw);
    });
}

void CTarnSerialPortCtrl::Logout() {
    impl_->portOpen = false;
    asio::post(impl_->io, [impl = impl_.get()] { impl->DoLogout(); });
}

void CTarnSerialPortCtrl::OpenSerialPort(const SerialSettings& settings) {
    asio::post(impl_->io, [impl = impl_.get(), settings] { impl->DoOpen(settings); });
}

void CTarnSerialPortCtrl::CloseSerialPort() {
    impl_->portOpen = false;
    asio::post(impl_->io, [impl = impl_.get()] { impl->DoClose(); });
}

int16_t CTarnSerialPortCtrl::SendData(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 1 || length > link::kMaxDataLength) return -1;
    Impl* impl = impl_.get();
    if (!impl->portOpen) {
        asio::post(impl->io, [impl] { impl->EmitError(dvrerror::kDeviceNotOpened); });
        return -1;
    }
    if (impl->pending.fetch_add(length) + length > kMaxPendingSend) {
        impl->pending -= length;
        asio::post(impl->io, [impl] { impl->EmitError(dvrerror::kDeviceTxBufferOverflow); });
        return -1;
    }
    asio::post(impl->io, [impl, bytes = std::vector<uint8_t>(data, data + length)]() mutable {
        impl->DoSend(std::move(bytes));
    });
    return 0;
}

void CTarnSerialPortCtrl::QueryRecord(std::string query,
                                      std::function<void(std::optional<std::string>)> done) {
    asio::post(impl_->io,
               [impl = impl_.get(), query = std::move(query), done = std::move(done)]() mutable {
                   const auto l = impl->current;
                   if (!l || l->phase != Impl::Phase::LoggedIn || l->recordDone ||
                       query.size() > link::kMaxRecordQuery || query.empty()) {
                       done(std::nullopt);
                       return;
                   }
                   l->recordDone = std::move(done);
                   l->recordAnswer.clear();
                   impl->Send(l, link::MakeRecordQuery(query));
               });
}

void CTarnSerialPortCtrl::SetEventSink(DvrEvents* sink) { impl_->hub->sink = sink; }

void CTarnSerialPortCtrl::SetKeyTrust(DvrKeyTrust trust) {
    asio::post(impl_->io, [impl = impl_.get(), trust = std::move(trust)]() mutable {
        impl->trust = std::move(trust);
    });
}

bool CTarnSerialPortCtrl::AskingUser() const { return impl_->askingUser.load(); }

bool CTarnSerialPortCtrl::LoginEnded() const {
    const uint64_t asked = impl_->loginsAsked.load();
    return asked != 0 && impl_->loginEnded.load() == asked;
}

DvrErrorDetail CTarnSerialPortCtrl::LastErrorDetail() const {
    std::lock_guard lock(impl_->detailMutex);
    DvrErrorDetail d = impl_->detail;
    const auto since = std::chrono::duration_cast<milliseconds>(Steady::now() - impl_->detailAt);
    const auto passed = static_cast<uint64_t>(std::max<int64_t>(0, since.count()));
    d.retryAfterMs = passed >= d.retryAfterMs ? 0 : d.retryAfterMs - static_cast<uint32_t>(passed);
    return d;
}

}  // namespace kes
