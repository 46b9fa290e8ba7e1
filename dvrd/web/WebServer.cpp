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
#include "dvrd/web/Beast.h"
#include "dvrd/web/HttpRequest.h"

namespace kes::dvrd::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kHandshakeTimeout{10000};
constexpr milliseconds kWriteTimeout{30000};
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
    Impl(asio::io_context& i, WebConfig c, Daemon d, PortLender p)
        : io(i),
          config(std::move(c)),
          log(d.log),
          record(std::move(d.record)),
          api(std::move(d), milliseconds(config.sessionIdleMs)),
          desk(i, std::move(p)) {
        desk.SetRecord(std::move(record), log);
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
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    WebApi api;
    CameraDesk desk;
    size_t connections = 0;
    std::map<std::string, size_t> perSource;
    std::set<std::shared_ptr<Stream>> live;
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
            const std::string address = peer.address().to_string();
            const std::string source = ThrottleSource(address);
            // Beyond the bounds a connection is closed at once: it never holds a place.
            if (connections >= config.maxConnections ||
                perSource[source] >= config.maxConnectionsPerAddress) {
                if (perSource[source] == 0) perSource.erase(source);
                socket.close(ec);
                continue;
            }
            ++connections;
            ++perSource[source];
            const std::string who = "web client " + address + ":" + std::to_string(peer.port());
            asio::co_spawn(io, Serve(std::move(socket), who, address, source), asio::detached);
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

    asio::awaitable<void> Serve(tcp::socket socket, std::string who, std::string address,
                                std::string source) {
        auto self = shared_from_this();
        auto stream = std::make_shared<Stream>(std::move(socket), tls);
        live.insert(stream);
        struct Leave {
            Impl& s;
            std::shared_ptr<Stream> stream;
            std::string source;
            ~Leave() {
                s.live.erase(stream);
                --s.connections;
                if (--s.perSource[source] == 0) s.perSource.erase(source);
            }
        } leave{*this, stream, source};

        asio::error_code ec;
        beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
        co_await stream->async_handshake(asio::ssl::stream_base::server,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopped) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kMaxHead);
            // The largest body any request may have; each request's own bound follows its head.
            parser.body_limit(kMaxImageBody);
            beast::get_lowest_layer(*stream).expires_after(milliseconds(config.idleTimeoutMs));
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
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                break;
            }
            if (ec) {
                co_await Refuse(*stream, 400, "This is not an HTTP request the console takes.", 11);
                break;
            }
            const auto& head = parser.get();
            const unsigned version = head.version();
            const size_t limit =
                IsUpload({head.target().data(), head.target().size()}) ? kMaxImageBody : kMaxBody;
            if (parser.content_length() && *parser.content_length() > limit) {
                co_await Refuse(*stream, 413, "The request's body is too large.", version);
                break;
            }
            parser.body_limit(limit);
            // An image's size is known before it comes: a stream of unknown length is refused.
            if (limit == kMaxImageBody && head.method() == http::verb::post &&
                !parser.content_length()) {
                co_await Refuse(*stream, 411, "An upgrade's image is sent with its Content-Length.",
                                version);
                break;
            }
            if (!TakeRequest(source)) {
                co_await Refuse(*stream, 429, "Too many requests: wait a moment and try again.",
                                version);
                break;
            }
            if (limit == kMaxImageBody && head.method() == http::verb::post) {
                // An image is read only for a live session of the console's own page: nobody
                // else makes the daemon hold 16 MiB.
                const Request early = RequestHead(head, who, address);
                std::string user;
                if (auto refusal = api.Authorise(early, &user)) {
                    for (auto& header : CommonHeaders(true)) refusal->headers.push_back(header);
                    auto res = ToHttp(*refusal, version, false);
                    co_await Reply(*stream, res);
                    break;
                }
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
                log(who + ": sent its request too slowly; dropped");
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
    for (const auto& stream : std::set(s.live)) beast::get_lowest_layer(*stream).close();
}

}  // namespace kes::dvrd::web
