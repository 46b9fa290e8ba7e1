#include "dvrd/web/WebServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "dvr/Tls.h"
#include "dvrd/Listen.h"
#include "dvrd/LoginThrottle.h"
#include "dvrd/PendingPool.h"
#include "dvrd/platform/FreeMemory.h"
#include "dvrd/web/Beast.h"
#include "dvrd/web/DeskRequests.h"
#include "dvrd/web/HttpRequest.h"

namespace kes::dvrd::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWriteTimeout{30000};
// A connection not logged in that has waited this long for its next request head (idle, or
// trickling its head) is among the first to go when the pool is full.
constexpr milliseconds kIdleGrace{2000};
// An upload refused for the memory budget is told to come back after this long.
constexpr int kUploadRetrySeconds = 5;

// Kinds of the log's limited lines about clients that have not logged in.
constexpr const char* kPushedOut = "pushed-out connections";
constexpr const char* kDropped = "dropped connections";
constexpr const char* kRefusedRequests = "refused requests";
constexpr const char* kProtocolErrors = "protocol errors";
constexpr milliseconds kCloseTimeout{1000};
constexpr milliseconds kAcceptRetry{100};
// Addresses whose request rate is remembered; beyond this the ones with a full allowance go.
constexpr size_t kMaxRateEntries = 4096;

// The intermediate profile: TLS 1.3, and 1.2 with forward-secret AEAD suites only.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool IsUpload(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path.starts_with("/api/ports/") && path.ends_with("/upgrade");
}

}  // namespace

std::string FingerprintHex(const std::string& certificatePem) {
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    if (bio == nullptr) return {};
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
    X509_free(certificate);
    if (!ok) return {};
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += byte;
    }
    return text;
}

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
    // A connection, from its accept to its close.
    struct Conn {
        uint64_t number = 0;  // order of arrival
        std::string who;      // "web client ADDRESS:PORT"
        std::string address;
        std::string source;  // what the throttle and the pool count it as
        std::shared_ptr<Stream> stream;
        bool loggedIn = false;  // carries a live session: out of the pool, in the sessions' share
        bool busy = false;      // a whole request head has come and is being served
        bool device = false;    // it showed a device credential of ours
        Steady::time_point waitingSince{};  // for its next request head
    };

    Impl(asio::io_context& i, WebConfig c, Daemon d, PortLender p)
        : io(i),
          config(std::move(c)),
          log(d.log),
          record(std::move(d.record)),
          logLimited(d.logLimited),
          throttle(d.throttle),
          pool({config.maxConnections, config.maxConnectionsPerAddress}),
          api(std::move(d), milliseconds(config.sessionIdleMs)),
          desk(i, std::move(p)) {
        desk.SetRecord(std::move(record), log);
        if (!logLimited) {
            logLimited = [this](const std::string&, const char*, const std::string& line) {
                if (log) log(line);
            };
        }
        api.SetUpgradeView([this](int32_t port) -> std::optional<std::string> {
            const auto last = desk.Upgrades().Last(port);
            if (!last) return std::nullopt;
            return UpgradeJson(*last);
        });
    }

    asio::io_context& io;
    WebConfig config;
    std::function<void(const std::string&)> log;
    ConsoleRecord record;  // handed to the desk
    std::function<void(const std::string&, const char*, const std::string&)> logLimited;
    LoginThrottle* throttle;
    PendingPool pool;  // connections not logged in, by number
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    WebApi api;
    CameraDesk desk;
    std::map<uint64_t, std::shared_ptr<Conn>> conns;  // every live connection
    uint64_t arrivals = 0;
    size_t sessionConnections = 0;
    size_t uploadBytes = 0;  // bodies of images being received
    struct Allowance {
        double requests = 0;
        Steady::time_point at{};
    };
    std::map<std::string, Allowance> rates;
    bool stopped = false;

    bool TakeRequest(const std::string& source) {
        const auto now = Steady::now();
        const double burst = config.requestsPerSecond;
        if (rates.size() >= kMaxRateEntries && !rates.contains(source)) {
            for (auto it = rates.begin(); it != rates.end();) {
                const double seconds = std::chrono::duration<double>(now - it->second.at).count();
                const bool full = it->second.requests + seconds * burst >= burst;
                it = full ? rates.erase(it) : std::next(it);
            }
            if (rates.size() >= kMaxRateEntries) return false;
        }
        auto [it, fresh] = rates.try_emplace(source, Allowance{burst, now});
        Allowance& a = it->second;
        if (!fresh) {
            const double seconds = std::chrono::duration<double>(now - a.at).count();
            a.requests = std::min(burst, a.requests + seconds * burst);
            a.at = now;
        }
        if (a.requests < 1) return false;
        a.requests -= 1;
        return true;
    }

    // Whether a connection not logged in has waited long for its next request (idle, trickling,
    // or left after a login's first step).
    bool Idle(const Conn& c, Steady::time_point now) const {
        return !c.loggedIn && !c.busy && now - c.waitingSince >= kIdleGrace;
    }

    // Takes a new connection into the pool, pushing one out when it is full (the pool says
    // which: suspects first, never the newcomer).
    void JoinPool(const std::shared_ptr<Conn>& c) {
        const auto now = Steady::now();
        const auto victim = pool.Victim(
            c->source,
            // An address is suspect for a connection pushed out lately (a flood that reconnects
            // at once), or for its failures unless a user logged in from it lately (its
            // technician may be behind it). A device of ours, once its head has shown it, is
            // a party of its own and never suspect.
            [&](const std::string& party) {
                if (party.starts_with("\ndevice\n")) return false;
                if (pool.PushedOutLately(party, now)) return true;
                return throttle != nullptr && throttle->Suspect(party, now) &&
                       !throttle->HasKnownUser(party, now);
            },
            [&](uint64_t number) {
                const auto it = conns.find(number);
                return it != conns.end() && Idle(*it->second, now);
            });
        if (victim) {
            const auto it = conns.find(*victim);
            if (it == conns.end()) {
                pool.Remove(*victim);
            } else {
                const std::shared_ptr<Conn> gone = it->second;
                const bool idle = Idle(*gone, now);
                pool.PushOut(*victim, now);
                logLimited(gone->address, kPushedOut,
                           gone->who + (gone->source == c->source
                                            ? ": closed: the oldest of too many connections "
                                              "from its address that have not logged in"
                                        : idle ? ": closed to make room: idle, and the pool "
                                                 "of connections not logged in is full"
                                               : ": closed to make room: the pool of "
                                                 "connections not logged in is full"));
                beast::get_lowest_layer(*gone->stream).close();
            }
        }
        pool.Add(c->number, c->source);
    }

    // A connection that carries a live session leaves the pool for the sessions' share, while
    // that has room.
    void Promote(Conn& c) {
        if (c.loggedIn || sessionConnections >= config.maxSessionConnections) return;
        pool.Remove(c.number);
        c.loggedIn = true;
        ++sessionConnections;
    }

    asio::awaitable<void> Accept() {
        auto self = shared_from_this();
        asio::steady_timer pause(io);
        for (;;) {
            asio::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (stopped) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                pause.expires_after(kAcceptRetry);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            const tcp::endpoint peer = socket.remote_endpoint(ec);
            if (ec) continue;
            auto c = std::make_shared<Conn>();
            c->number = ++arrivals;
            c->address = peer.address().to_string();
            c->source = ThrottleSource(c->address);
            c->who = "web client " + c->address + ":" + std::to_string(peer.port());
            c->waitingSince = Steady::now();
            c->stream = std::make_shared<Stream>(std::move(socket), tls);
            JoinPool(c);
            conns[c->number] = c;
            asio::co_spawn(io, Serve(c), asio::detached);
        }
    }

    asio::awaitable<void> Reply(Stream& stream, http::response<http::string_body>& response) {
        asio::error_code ec;
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }

    static http::response<http::string_body> ToHttp(const Response& r, unsigned version,
                                                    bool keepAlive) {
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
        for (const auto& [name, value] : r.headers) res.insert(name, value);
        res.body() = r.body;
        res.keep_alive(keepAlive);
        res.prepare_payload();
        return res;
    }

    asio::awaitable<void> Refuse(Stream& stream, int status, const std::string& text,
                                 unsigned version) {
        Response r = Failure(status, text);
        for (auto& header : CommonHeaders(true)) r.headers.push_back(std::move(header));
        auto res = ToHttp(r, version, false);
        co_await Reply(stream, res);
    }

    // An upgrade as server-sent events: now, at each change, and at its end; then the stream
    // ends. The connection closes with it.
    asio::awaitable<void> Events(Stream& stream, int32_t port, unsigned version) {
        auto view = desk.Upgrades().Last(port);
        if (!view) {
            co_await Refuse(stream, 404,
                            "No upgrade on port " + PortName(port) + " since the DVR started.",
                            version);
            co_return;
        }
        http::response<http::empty_body> res{http::status::ok, version};
        res.set(http::field::content_type, "text/event-stream; charset=utf-8");
        for (const auto& [name, value] : CommonHeaders(true)) res.insert(name, value);
        res.keep_alive(false);
        http::response_serializer<http::empty_body> head{res};
        asio::error_code ec;
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        co_await http::async_write_header(stream, head,
                                          asio::redirect_error(asio::use_awaitable, ec));
        while (!ec && !stopped && view) {
            // The same escaped JSON text as the API's answers.
            const std::string event =
                "event: upgrade\ndata: " + JsonAnswer(200, UpgradeJson(*view)).body + "\n\n";
            beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
            co_await asio::async_write(stream, asio::buffer(event),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopped || !view->running) break;
            co_await desk.Upgrades().WaitForChange(port, view->changes);
            view = desk.Upgrades().Last(port);
        }
    }

    // An upload's checks from its head, before a byte of its image is read: the route and query,
    // the camera's ID on the port, the port and whether someone holds it.
    std::optional<Response> UploadRefusal(const Request& head) const {
        const auto route = ParsePortRoute(head.target);
        if (!route || route->id == 0 || route->what != "upgrade") {
            return Failure(405, "An upgrade's image is posted to a camera's upgrade.");
        }
        const auto query = ParseUpgradeQuery(head.target);
        if (const auto* bad = std::get_if<BadRequest>(&query)) return Failure(400, bad->text);
        if (route->port >= 11 && route->id > 1) {
            return Failure(404, "A coax channel has one camera, ID 1.");
        }
        return api.PortRefusal(route->port);
    }

    // The upload memory an image takes while it comes; given back when its request ends.
    struct UploadShare {
        Impl* s = nullptr;
        size_t bytes = 0;
        UploadShare() = default;
        UploadShare(const UploadShare&) = delete;
        UploadShare& operator=(const UploadShare&) = delete;
        ~UploadShare() {
            if (s == nullptr) return;
            s->uploadBytes -= bytes;
            GiveBackFreeMemory();  // the image's pages, not only its bytes
        }
    };

    asio::awaitable<void> Serve(std::shared_ptr<Conn> c) {
        auto self = shared_from_this();
        const std::shared_ptr<Stream> stream = c->stream;
        const std::string& who = c->who;
        const std::string& address = c->address;
        const std::string& source = c->source;
        struct Leave {
            Impl& s;
            Conn& c;
            ~Leave() {
                s.pool.Remove(c.number);
                if (c.loggedIn) --s.sessionConnections;
                s.conns.erase(c.number);
            }
        } leave{*this, *c};

        asio::error_code ec;
        // The handshake and the first whole head within one short deadline: a connection that
        // holds a place without asking anything goes.
        const auto firstDeadline = Steady::now() + milliseconds(config.headTimeoutMs);
        beast::get_lowest_layer(*stream).expires_at(firstDeadline);
        co_await stream->async_handshake(asio::ssl::stream_base::server,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (stopped) co_return;
        if (ec) {
            if (ec == beast::error::timeout) {
                logLimited(address, kDropped, who + ": no TLS handshake in time; dropped");
            }
            co_return;
        }
        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            c->busy = false;
            c->waitingSince = Steady::now();
            http::request_parser<http::string_body> parser;
            parser.header_limit(kMaxHead);
            // The largest body any request may have; each request's own bound follows its head.
            parser.body_limit(kMaxImageBody);
            if (first) {
                beast::get_lowest_layer(*stream).expires_at(firstDeadline);
            } else {
                beast::get_lowest_layer(*stream).expires_after(milliseconds(config.idleTimeoutMs));
            }
            co_await http::async_read_header(*stream, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (stopped) co_return;
            if (ec == http::error::body_limit) {
                co_await Refuse(*stream, 413, "The request's body is too large.", 11);
                break;
            }
            if (ec == http::error::header_limit) {
                co_await Refuse(*stream, 431, "The request's head is too large.", 11);
                break;
            }
            if (ec == beast::error::timeout && first) {
                logLimited(address, kDropped, who + ": sent no whole request in time; dropped");
                break;
            }
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                break;
            }
            if (ec) {
                logLimited(address, kProtocolErrors, who + ": sent a malformed request head");
                co_await Refuse(*stream, 400, "This is not an HTTP request the console takes.", 11);
                break;
            }
            first = false;
            c->busy = true;
            const auto& head = parser.get();
            const unsigned version = head.version();
            const Request early = RequestHead(head, who, address);
            if (!c->loggedIn && !api.SessionUser(early).empty()) Promote(*c);
            // A device of ours is a party of its own in the pool: a flood, or a guesser at its
            // address, does not make it the address holding the most.
            if (!c->loggedIn && !c->device) {
                std::string user;
                if (const std::string id = api.Device(early, &user); !id.empty()) {
                    c->device = true;
                    pool.Move(c->number, "\ndevice\n" + id);
                }
            }
            const bool upload = IsUpload({head.target().data(), head.target().size()}) &&
                                head.method() == http::verb::post;
            const size_t limit =
                IsUpload({head.target().data(), head.target().size()}) ? kMaxImageBody : kMaxBody;
            if (parser.content_length() && *parser.content_length() > limit) {
                co_await Refuse(*stream, 413, "The request's body is too large.", version);
                break;
            }
            parser.body_limit(limit);
            // An image's size is known before it comes: a stream of unknown length is refused.
            if (upload && !parser.content_length()) {
                co_await Refuse(*stream, 411, "An upgrade's image is sent with its Content-Length.",
                                version);
                break;
            }
            if (!TakeRequest(source)) {
                logLimited(address, kRefusedRequests,
                           who + ": too many requests; answered 429 and closed");
                co_await Refuse(*stream, 429, "Too many requests: wait a moment and try again.",
                                version);
                break;
            }
            UploadShare share;
            if (upload) {
                // An image is read only for a live session of the console's own page, for a
                // camera of a port that exists and nobody holds, and within the memory of all
                // uploads: a refused upload costs nothing.
                std::string user;
                auto refusal = api.Authorise(early, &user);
                if (!refusal) refusal = UploadRefusal(early);
                const size_t length = static_cast<size_t>(*parser.content_length());
                if (!refusal && uploadBytes + length > config.uploadMemory) {
                    logLimited(address, kRefusedRequests,
                               who + ": upload refused: the DVR is receiving other images");
                    refusal = Failure(503,
                                      "The DVR is receiving other images just now. Try again in "
                                      "a few seconds.");
                    refusal->headers.emplace_back("Retry-After",
                                                  std::to_string(kUploadRetrySeconds));
                }
                if (refusal) {
                    for (auto& header : CommonHeaders(true)) refusal->headers.push_back(header);
                    auto res = ToHttp(*refusal, version, false);
                    co_await Reply(*stream, res);
                    break;
                }
                uploadBytes += length;
                share.s = this;
                share.bytes = length;
                log(who + " (" + user + "): receiving an image of " + std::to_string(length) +
                    " bytes for " + std::string(head.target()).substr(0, head.target().find('?')));
            }
            // The whole body within its time, however the sender paces it.
            beast::get_lowest_layer(*stream).expires_after(milliseconds(config.bodyTimeoutMs));
            co_await http::async_read(*stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (stopped) co_return;
            if (ec == http::error::body_limit) {
                co_await Refuse(*stream, 413, "The request's body is too large.", version);
                break;
            }
            if (ec == beast::error::timeout) {
                logLimited(address, kDropped, who + ": sent its request too slowly; dropped");
                break;
            }
            if (ec == http::error::partial_message || ec == http::error::end_of_stream) break;
            if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
                // A broken body (a chunk-size line that is no number, say) is answered.
                logLimited(address, kProtocolErrors, who + ": sent a malformed request body");
                co_await Refuse(*stream, 400, "The request's body is malformed.", version);
                break;
            }
            if (ec) break;
            auto& message = parser.get();
            Request request = RequestHead(message, who, address);
            request.body = std::move(message.body());
            Response response;
            if (const auto route = ParsePortRoute(request.target)) {
                std::string user;
                if (auto refusal = api.Authorise(request, &user)) {
                    response = std::move(*refusal);
                } else if (route->what == "upgrade/events") {
                    if (request.method != "GET") {
                        response = Failure(405, "An upgrade's events are read with GET.");
                    } else {
                        co_await Events(*stream, route->port, version);
                        if (stopped) co_return;
                        break;
                    }
                } else {
                    response = co_await desk.Handle(*route, request, user);
                    if (stopped) co_return;
                }
                for (auto& header : CommonHeaders(true)) response.headers.push_back(header);
            } else {
                response = api.Handle(request);
                if (response.status == 200 && request.target == "/api/login/finish") Promote(*c);
            }
            // An image's memory goes back now, not after the answer has gone out.
            std::string().swap(request.body);
            if (share.s != nullptr) {
                uploadBytes -= share.bytes;
                share.s = nullptr;
                GiveBackFreeMemory();
            }
            auto res = ToHttp(response, version, message.keep_alive());
            co_await Reply(*stream, res);
            if (stopped || !res.keep_alive()) break;
        }
        if (stopped) co_return;
        beast::get_lowest_layer(*stream).expires_after(kCloseTimeout);
        co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        beast::get_lowest_layer(*stream).close();
    }
};

WebServer::WebServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebServer::~WebServer() = default;

std::unique_ptr<WebServer> WebServer::Create(asio::io_context& io, const WebConfig& config,
                                             const std::string& certificatePem,
                                             const std::string& keyPem, Daemon daemon,
                                             PortLender ports, std::string* error) {
    daemon.fingerprint = tls::FingerprintOfPem(certificatePem);
    daemon.fingerprintHex = FingerprintHex(certificatePem);
    auto impl = std::make_shared<Impl>(io, config, std::move(daemon), std::move(ports));
    SSL_CTX* ctx = impl->tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No resumption, as on the link: a cache would only cost memory per connection.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
        *error = "The crypto library offers none of the web console's TLS 1.2 suites";
        return nullptr;
    }
    asio::error_code ec;
    impl->tls.use_certificate_chain(asio::buffer(certificatePem), ec);
    if (!ec) impl->tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx) != 1) {
        *error = "The web console's TLS key does not fit its certificate, or cannot be read";
        return nullptr;
    }
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

uint16_t WebServer::Start(std::string* error) {
    Impl& s = *impl_;
    const std::string where =
        s.config.listenAddress + " port " + std::to_string(s.config.listenPort);
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(s.config.listenAddress, ec);
    if (ec) {
        *error = "The web console's address '" + s.config.listenAddress +
                 "' is not a numeric IP address: write one such as 0.0.0.0 in [web]";
        return 0;
    }
    ec = ListenOn(s.acceptor, tcp::endpoint(address, s.config.listenPort));
    if (ec) {
        *error = "Cannot listen for the web console on " + where + ": " + ec.message() +
                 ". Choose another port or address in [web], or end the program that uses it";
        return 0;
    }
    const uint16_t port = s.acceptor.local_endpoint(ec).port();
    asio::co_spawn(s.io, s.Accept(), asio::detached);
    return port;
}

void WebServer::Stop() {
    Impl& s = *impl_;
    s.stopped = true;
    asio::error_code ignored;
    s.acceptor.close(ignored);
    s.desk.Stop();
    for (const auto& [number, c] : std::map(s.conns)) beast::get_lowest_layer(*c->stream).close();
}

}  // namespace kes::dvrd::web
