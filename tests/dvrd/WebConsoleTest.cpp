// The web console's server over loopback: a DVR with the console on, and a small HTTPS client
// that speaks as a browser would (and as a hostile page or a slow sender would).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "LinkFixture.h"
#include "camera/ImageChecksum.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"
#include "dvrd/DvrConfig.h"
#include "dvrd/DvrServer.h"
#include "dvrd/web/Beast.h"
#include "dvrd/web/WebApi.h"
#include "dvrd/web/WebServer.h"
#include "record/RecordJson.h"

namespace kes::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

struct Reply {
    int status = 0;
    http::response<http::string_body> message;
    Json json;
    std::string Header(const std::string& name) const { return std::string(message[name]); }
};

struct Session {
    std::string cookie;  // "kes_session=..."
    std::string csrf;
};

// A TLS connection to the console that takes any certificate (the tests compare fingerprints
// where it matters).
class Connection {
  public:
    // `from`: the loopback address it comes from (127.0.0.0/8 stands in for many machines).
    explicit Connection(uint16_t port, const std::string& from = "127.0.0.1")
        : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        tls_.set_verify_mode(asio::ssl::verify_none);
        stream_.next_layer().open(tcp::v4());
        stream_.next_layer().bind({asio::ip::make_address(from), 0});
        stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(asio::ssl::stream_base::client);
    }
    void WriteRaw(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
    std::optional<Reply> Read() {
        Reply reply;
        asio::error_code ec;
        http::read(stream_, buffer_, reply.message, ec);
        if (ec) return std::nullopt;
        reply.status = static_cast<int>(reply.message.result_int());
        reply.json = Json::parse(reply.message.body(), nullptr, false);
        return reply;
    }
    // Everything the server sends until it ends the connection.
    std::string ReadToEnd() {
        std::string all;
        std::vector<char> chunk(4096);
        asio::error_code ec;
        for (;;) {
            const size_t n = stream_.read_some(asio::buffer(chunk), ec);
            all.append(chunk.data(), n);
            if (ec) return all;
        }
    }
    // Waits for the server to end the connection: true when it did (rather than answering).
    bool Closed() {
        std::vector<char> sink(4096);
        asio::error_code ec;
        for (;;) {
            stream_.read_some(asio::buffer(sink), ec);
            if (ec) return true;
        }
    }

  private:
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ssl::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
};

class WebConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One identity for the daemon and its restart: its record names this DVR by its key.
        auto identity = tls::MakeSelfSignedIdentity("kestrune-dvrd");
        ASSERT_TRUE(identity);
        certificate_ = identity->certificatePem;
        key_ = identity->keyPem;
        char folder[] = "/tmp/kes-web-record-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        recordFolder_ = folder;
        StartServer();
    }

    void StartServer() {
        dvrd::DvrConfig config;
        config.tlsCertificatePem = certificate_;
        config.tlsKeyPem = key_;
        config.recordFile = recordFolder_ + "/dvrd-record.sqlite";
        config.listenAddress = "127.0.0.1";
        config.listenPort = 0;
        config.users.push_back(*dvrd::MakeUserEntry(kUser, kPassword, scram::kMinIterations));
        config.users.push_back(
            *dvrd::MakeUserEntry("<img src=x>", kPassword, scram::kMinIterations));
        // A camera whose version text carries markup, as a hostile or broken one might: no
        // version text by its form, so it is never shown as one, and what was heard is told
        // escaped.
        camsim::CameraConfig camera;
        camera.id = 1;
        camera.mainVersion = "1.2.3</b>";
        // A strict camera of type B beside it, to be scanned, served and upgraded.
        camsim::CameraConfig strict;
        strict.id = 3;
        strict.mainVersion = "2.0.1";
        strict.strict = true;
        // And one that answers its version later than a scan's window.
        camsim::CameraConfig slow;
        slow.id = 5;
        slow.mainVersion = "3.1.4";
        slow.versionDelay = {{250, 250}};
        config.ports[2] = dvrd::PortEntry{2, "", std::nullopt, {camera, strict, slow}};
        // A long delay after a failed login, so the wait the test reads is unmistakable.
        config.throttle.delayMs = 60000;
        config.throttle.maxDelayMs = 60000;
        config.web.enabled = true;
        config.web.listenPort = 0;
        config.web.bodyTimeoutMs = 500;
        config.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
            logged_.notify_all();
        };
        Adjust(config);
        server_ = std::make_unique<dvrd::DvrServer>(std::move(config));
        std::string error;
        linkPort_ = server_->Start(&error);
        ASSERT_NE(linkPort_, 0) << error;
        port_ = server_->WebPort();
        ASSERT_NE(port_, 0);
        g_dvrKey = server_->Fingerprint();
    }
    void TearDown() override {
        server_->Stop();
        std::filesystem::remove_all(recordFolder_);
    }
    virtual void Adjust(dvrd::DvrConfig&) {}

    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // One request on a fresh connection; origin "" leaves the header out.
    Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
               const Session* session = nullptr, std::optional<std::string> origin = std::nullopt,
               std::optional<std::string> csrf = std::nullopt, const std::string& from = {}) {
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        const std::string originText = origin.value_or(Origin());
        if (!originText.empty()) req.set(http::field::origin, originText);
        if (session != nullptr) {
            req.set(http::field::cookie, session->cookie);
            req.set("X-CSRF-Token", csrf.value_or(session->csrf));
        }
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = body;
        return Send(req, from.empty() ? "127.0.0.1" : from);
    }

    // One request on a connection of its own, and its answer.
    Reply Send(http::request<http::string_body>& req, const std::string& from = "127.0.0.1") {
        req.prepare_payload();
        Connection c(port_, from);
        std::ostringstream text;
        text << req;
        c.WriteRaw(text.str());
        auto reply = c.Read();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Reply{});
    }

    // The page's upload of an image, as fetch() sends it.
    Reply Upload(const Session& session, const std::string& target, const std::string& image) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        req.set(http::field::origin, Origin());
        req.set(http::field::cookie, session.cookie);
        req.set("X-CSRF-Token", session.csrf);
        req.set(http::field::content_type, "application/octet-stream");
        req.body() = image;
        return Send(req);
    }

    // The upgrade's server-sent events until the server ends the stream: each event's data.
    std::vector<Json> FollowUpgrade(const Session& session, int32_t port) {
        Connection c(port_);
        c.WriteRaw("GET /api/ports/" + std::to_string(port) +
                   "/upgrade/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nCookie: " + session.cookie + "\r\n\r\n");
        const std::string stream = c.ReadToEnd();
        std::vector<Json> events;
        for (size_t at = stream.find("data: "); at != std::string::npos;
             at = stream.find("data: ", at + 1)) {
            const size_t end = stream.find('\n', at);
            events.push_back(Json::parse(stream.substr(at + 6, end - at - 6), nullptr, false));
        }
        EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
        return events;
    }

    camsim::CameraRecord Camera(int32_t port, uint8_t id) {
        auto record = server_->Camera(port, id);
        EXPECT_TRUE(record.has_value());
        return record.value_or(camsim::CameraRecord{});
    }

    // The page's login: SCRAM-SHA-256 without channel binding. nullopt when refused.
    // `device`: the cookie of the device's credential ("kes_device=..."), as the browser sends
    // it with the login's requests; `from`: the address it logs in from.
    std::optional<Session> LogIn(const std::string& user, const std::string& password,
                                 Reply* refusal = nullptr, const std::string& device = {},
                                 const std::string& from = {}, Reply* finished = nullptr) {
        scram::Client client(user, password, "", std::nullopt, scram::kMinIterations);
        const Session cookie{device, ""};
        const Session* carries = device.empty() ? nullptr : &cookie;
        const Reply start =
            Call("POST", "/api/login/start", Json{{"message", client.FirstMessage()}}.dump(),
                 carries, std::nullopt, std::nullopt, from);
        if (start.status != 200) {
            if (refusal) *refusal = start;
            return std::nullopt;
        }
        const scram::Step final = client.Final(start.json["message"].get<std::string>());
        EXPECT_TRUE(final.Ok());
        const Reply finish = Call("POST", "/api/login/finish",
                                  Json{{"id", start.json["id"]}, {"message", final.message}}.dump(),
                                  carries, std::nullopt, std::nullopt, from);
        if (finished) *finished = finish;
        if (finish.status != 200) {
            if (refusal) *refusal = finish;
            return std::nullopt;
        }
        EXPECT_EQ(client.VerifyServerFinal(finish.json["message"].get<std::string>()),
                  scram::Error::None);
        const std::string setCookie = finish.Header("Set-Cookie");
        return Session{setCookie.substr(0, setCookie.find(';')),
                       finish.json["csrf"].get<std::string>()};
    }

    // Whether the daemon logs a line with `part`: it may write it after the reply or the close
    // that the test saw, so this waits for it (generously: the suite also runs under ASan).
    bool Logged(const std::string& part) {
        std::unique_lock lock(logMutex_);
        return logged_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
                return line.find(part) != std::string::npos;
            });
        });
    }

    // The log lines that hold `part`.
    size_t CountLogged(const std::string& part) {
        std::lock_guard lock(logMutex_);
        return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    std::string certificate_, key_;
    std::string recordFolder_;  // the daemon's record, kept across its restart
    std::unique_ptr<dvrd::DvrServer> server_;
    uint16_t linkPort_ = 0;
    uint16_t port_ = 0;
    std::mutex logMutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;
};

TEST(WebConfigTest, WebTableIsReadAndItsMistakesNamed) {
    std::string error;
    auto off = dvrd::ParseConfig("", "/etc/kestrune/dvrd.toml", &error);
    ASSERT_TRUE(off) << error;
    EXPECT_FALSE(off->web.enabled);

    auto on = dvrd::ParseConfig(
        "[web]\nenabled = true\naddress = \"0.0.0.0\"\nport = 9443\ncertificate = "
        "\"chain.pem\"\nkey = \"key.pem\"\nbody_timeout_ms = 5000\nhead_timeout_ms = 4000\n"
        "max_session_connections = 12\nupload_memory_mib = 32\n",
        "/etc/kestrune/dvrd.toml", &error);
    ASSERT_TRUE(on) << error;
    EXPECT_TRUE(on->web.enabled);
    EXPECT_EQ(on->web.listenAddress, "0.0.0.0");
    EXPECT_EQ(on->web.listenPort, 9443);
    EXPECT_EQ(on->web.certificateFile, "/etc/kestrune/chain.pem");
    EXPECT_EQ(on->web.keyFile, "/etc/kestrune/key.pem");
    EXPECT_EQ(on->web.bodyTimeoutMs, 5000u);
    EXPECT_EQ(on->web.headTimeoutMs, 4000u);
    EXPECT_EQ(on->web.maxSessionConnections, 12u);
    EXPECT_EQ(on->web.uploadMemory, size_t{32} << 20);

    const std::pair<const char*, const char*> bad[] = {
        {"[web]\ncertificate = \"chain.pem\"\n", "go together"},
        {"[web]\nenabeld = true\n", "unknown key 'enabeld'"},
        {"[web]\nenabled = \"yes\"\n", "web.enabled must be true or false"},
        {"[web]\nport = 70000\n", "web.port must be a whole number"},
        {"[web]\nupload_memory_mib = 8\n", "web.upload_memory_mib must be a whole number"},
    };
    for (const auto& [text, why] : bad) {
        EXPECT_FALSE(dvrd::ParseConfig(text, "dvrd.toml", &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST_F(WebConsoleTest, LoginByProofGivesAStrictCookieUntilLogout) {
    Reply info = Call("GET", "/api/info");
    EXPECT_EQ(info.json["fingerprint"], server_->Fingerprint());

    Reply refusal;
    const auto session = LogIn(kUser, kPassword, &refusal);
    ASSERT_TRUE(session) << refusal.message.body();
    Reply me = Call("GET", "/api/session", {}, &*session);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json["user"], kUser);
    EXPECT_EQ(me.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(Logged(": logged in as admin"));
    EXPECT_EQ(session->cookie.size(), std::string("kes_session=").size() + 32);  // 128 bits

    EXPECT_EQ(Call("POST", "/api/logout", {}, &*session).status, 204);
    EXPECT_EQ(Call("GET", "/api/session", {}, &*session).status, 401);
}

TEST_F(WebConsoleTest, CookieCarriesItsFlags) {
    scram::Client client(kUser, kPassword, "", std::nullopt, scram::kMinIterations);
    const Reply start =
        Call("POST", "/api/login/start", Json{{"message", client.FirstMessage()}}.dump());
    const auto final = client.Final(start.json["message"].get<std::string>());
    const Reply finish = Call("POST", "/api/login/finish",
                              Json{{"id", start.json["id"]}, {"message", final.message}}.dump());
    const std::string cookie = finish.Header("Set-Cookie");
    for (const char* flag : {"; Secure", "; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(flag), std::string::npos) << cookie;
    }
}

TEST_F(WebConsoleTest, WrongProofIsRefusedAndThenThrottledWithItsWait) {
    Reply refusal;
    EXPECT_FALSE(LogIn(kUser, "wrong", &refusal));
    EXPECT_EQ(refusal.status, 401);
    EXPECT_EQ(refusal.json["error"], "Wrong user ID or password.");
    EXPECT_TRUE(Logged(": login refused (wrong user ID or password)"));

    // Now even the right password waits, and is told how long.
    EXPECT_FALSE(LogIn(kUser, kPassword, &refusal));
    EXPECT_EQ(refusal.status, 429);
    const int wait = refusal.json["retryAfter"].get<int>();
    EXPECT_GT(wait, 50);
    EXPECT_LE(wait, 60);
    EXPECT_EQ(refusal.Header("Retry-After"), std::to_string(wait));
    EXPECT_EQ(refusal.json["error"],
              "Too many wrong passwords: the DVR refuses logins from this address for now. Try "
              "again in " +
                  std::to_string(wait) + " s.");
    EXPECT_TRUE(Logged(": login throttled after failed logins; told to try again in"));
}

TEST_F(WebConsoleTest, ChangesNeedSessionTokenAndOwnOrigin) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    struct Case {
        const char* what;
        const Session* session;
        std::optional<std::string> origin;
        std::optional<std::string> csrf;
        int status;
    };
    const Session noCookie{};
    const Case cases[] = {
        {"no cookie", &noCookie, std::nullopt, std::nullopt, 401},
        {"forged token", &*session, std::nullopt, std::string(32, 'a'), 403},
        {"no token", &*session, std::nullopt, std::string(), 403},
        {"cross-site origin", &*session, std::string("https://evil.example"), std::nullopt, 403},
        {"plain-http origin", &*session, "http://127.0.0.1:" + std::to_string(port_), std::nullopt,
         403},
        {"no origin", &*session, std::string(), std::nullopt, 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call("POST", "/api/logout", {}, c.session, c.origin, c.csrf).status, c.status)
            << c.what;
    }
    // None of them ended the session; a cross-site login start is refused too.
    EXPECT_EQ(Call("GET", "/api/session", {}, &*session).status, 200);
    EXPECT_EQ(Call("POST", "/api/login/start", R"({"message":"n,,n=admin,r=abc"})", nullptr,
                   std::string("https://evil.example"))
                  .status,
              403);
    EXPECT_EQ(Call("GET", "/api/ports").status, 401);
}

TEST_F(WebConsoleTest, OnlyTheBuiltInPagesAreServedWithTheirPolicy) {
    const Reply index = Call("GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.message.body().find("<html"), std::string::npos);
    EXPECT_EQ(index.Header("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
    EXPECT_NE(index.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(index.Header("X-Content-Type-Options"), "nosniff");
    for (const char* path : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd",
                             "/index.html/..", "//index.html", "/index.html%00"}) {
        EXPECT_EQ(Call("GET", path).status, 404) << path;
    }
}

TEST_F(WebConsoleTest, TextsOfPeopleTravelAsJsonTextNotMarkup) {
    const auto session = LogIn("<img src=x>", kPassword);
    ASSERT_TRUE(session);
    const Reply me = Call("GET", "/api/session", {}, &*session);
    EXPECT_EQ(me.json["user"], "<img src=x>");
    EXPECT_EQ(me.message.body().find('<'), std::string::npos) << me.message.body();
    EXPECT_EQ(me.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WebConsoleTest, PortsSayWhoHoldsABusyOne) {
    Client link;
    link.ctrl->Login("127.0.0.1", linkPort_, kUser, kPassword);
    link.ctrl->OpenSerialPort(Port(2));
    ASSERT_EQ(link.events.WaitCodes(2), (Codes{"S1", "S4"}));

    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const Reply ports = Call("GET", "/api/ports", {}, &*session);
    ASSERT_EQ(ports.status, 200);
    ASSERT_EQ(ports.json["ports"].size(), 1u);
    const Json& port = ports.json["ports"][0];
    EXPECT_EQ(port["name"], "COM2");
    EXPECT_EQ(port["kind"], "simulated");
    const std::string holder = port["holder"].get<std::string>();
    EXPECT_EQ(holder.rfind("link client 127.0.0.1:", 0), 0u) << holder;
    EXPECT_NE(holder.find("(admin)"), std::string::npos) << holder;
}

TEST_F(WebConsoleTest, BoundsOnHeadBodyAndPace) {
    {
        Connection c(port_);
        c.WriteRaw("POST /api/login/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(1 << 20) + "\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        Connection c(port_);
        c.WriteRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'x') +
                   "\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 431);
    }
    {
        // A chunk-size line that is no number: answered, not just closed.
        Connection c(port_);
        c.WriteRaw(
            "POST /api/login/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
            "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
    }
    {
        // A body that never completes: the server ends the connection on its own.
        Connection c(port_);
        c.WriteRaw(
            "POST /api/login/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
            "\r\n{\"mess");
        EXPECT_TRUE(c.Closed());
        EXPECT_TRUE(Logged(": sent its request too slowly; dropped"));
    }
}

TEST_F(WebConsoleTest, PlainHttpAndOldTlsAreRefused) {
    asio::io_context io;
    asio::ssl::context old(asio::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
    old.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, old);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
}

TEST_F(WebConsoleTest, CameraVersionComesAsTextAndTheLinkFindsThePortFreeAfter) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const Reply version = Call("POST", "/api/ports/2/cameras/1/version", {}, &*session);
    ASSERT_EQ(version.status, 503) << version.message.body();
    EXPECT_NE(version.json["error"].get<std::string>().find(
                  "what came is no version text (heard \"1.2.3</b>1.0.4B\" (15 bytes)"),
              std::string::npos)
        << version.message.body();
    EXPECT_EQ(version.message.body().find('<'), std::string::npos) << version.message.body();
    const Reply strict = Call("POST", "/api/ports/2/cameras/3/version", {}, &*session);
    ASSERT_EQ(strict.status, 200) << strict.message.body();
    EXPECT_EQ(strict.json["version"], "Main - v2.0.1 ,   Loader - v1.0.4B");

    const Reply silent = Call("POST", "/api/ports/2/cameras/9/version", {}, &*session);
    EXPECT_EQ(silent.status, 503);
    EXPECT_EQ(silent.json["error"], "Camera is not response\nPlease check RS485ID");

    // The console let go of the port: a link client takes it, and the console is told who.
    Client link;
    link.ctrl->Login("127.0.0.1", linkPort_, kUser, kPassword);
    link.ctrl->OpenSerialPort(Port(2));
    ASSERT_EQ(link.events.WaitCodes(2), (Codes{"S1", "S4"}));
    const Reply busy = Call("POST", "/api/ports/2/cameras/1/version", {}, &*session);
    EXPECT_EQ(busy.status, 409);
    EXPECT_NE(busy.json["error"].get<std::string>().find("is in use by link client 127.0.0.1:"),
              std::string::npos)
        << busy.message.body();
}

// The image the tests upgrade with: two blocks, bytes of every value.
std::string TestImage() {
    std::string image(1500, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return image;
}

std::string Sha256Of(const std::string& bytes) {
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(WebConsoleTest, ScanListsTheCamerasThatAnswerWithTypeAndModel) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const Reply scan = Call("POST", "/api/ports/2/scan", R"({"from": 1, "to": 4})", &*session);
    ASSERT_EQ(scan.status, 200) << scan.message.body();
    const Json& cameras = scan.json["cameras"];
    // Camera 1's markup is no version text: it is not listed.
    ASSERT_EQ(cameras.size(), 1u) << scan.message.body();
    EXPECT_EQ(scan.message.body().find('<'), std::string::npos) << scan.message.body();
    EXPECT_EQ(cameras[0]["id"], 3);
    EXPECT_EQ(cameras[0]["version"], "Main - v2.0.1 ,   Loader - v1.0.4B");
    EXPECT_EQ(cameras[0]["type"], 1);
    EXPECT_EQ(cameras[0]["model"], "BOX-30Hz");

    // Camera 5's answer comes in a later ID's window: it is found by asking again, and taken
    // for no other ID.
    const Reply late = Call("POST", "/api/ports/2/scan", R"({"from": 4, "to": 8})", &*session);
    ASSERT_EQ(late.status, 200) << late.message.body();
    ASSERT_EQ(late.json["cameras"].size(), 1u) << late.message.body();
    EXPECT_EQ(late.json["cameras"][0]["id"], 5);
    EXPECT_EQ(late.json["cameras"][0]["version"], "Main - v3.1.4 ,   Loader - v1.0.4B");

    const Session noCookie{};
    const std::pair<std::string, const Session*> refused[] = {
        {R"({"from": 5, "to": 4})", &*session},
        {R"({"from": 0, "to": 4})", &*session},
        {R"({"from": 1, "to": 256})", &*session},
        {R"({"from": "1", "to": 2})", &*session},
        {"[1, 2]", &*session},
        {R"({"from": 1, "to": 2})", &noCookie}};
    for (const auto& [body, who] : refused) {
        EXPECT_EQ(Call("POST", "/api/ports/2/scan", body, who).status, who == &noCookie ? 401 : 400)
            << body;
    }
    EXPECT_EQ(Call("POST", "/api/ports/2/scan", R"({"from": 1, "to": 2})", &*session, std::nullopt,
                   std::string(32, 'a'))
                  .status,
              403);
    EXPECT_EQ(Call("POST", "/api/ports/7/scan", R"({"from": 1, "to": 2})", &*session).status, 404);
}

TEST_F(WebConsoleTest, ReadInfoAndServiceCommandsReachTheCameraAsThePanelSendsThem) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const Reply info = Call("POST", "/api/ports/2/cameras/3/info", {}, &*session);
    ASSERT_EQ(info.status, 200) << info.message.body();
    EXPECT_EQ(info.json["info"], "1.1.0");  // H/W 1, Lens 1, etc 0

    const auto command = [&](const std::string& name, const std::string& value = {}) {
        Json body{{"command", name}};
        if (!value.empty()) body["value"] = value;
        return Call("POST", "/api/ports/2/cameras/3/command", body.dump(), &*session);
    };
    const Reply hw = command("set-hw-info", "7,3,2");
    ASSERT_EQ(hw.status, 200) << hw.message.body();
    EXPECT_EQ(Camera(2, 3).config.hwVersion, 7);
    EXPECT_EQ(Camera(2, 3).config.lensEtc, 0x32);

    // The model's name comes with the camera type that a version read gave.
    ASSERT_EQ(Call("POST", "/api/ports/2/cameras/3/version", {}, &*session).status, 200);
    const Reply model = command("set-model", "1");
    ASSERT_EQ(model.status, 200) << model.message.body();
    EXPECT_EQ(model.json["model"], "BOX-25Hz");
    EXPECT_EQ(Camera(2, 3).config.modelVariant, 1);

    const Reply shading = command("shading");
    ASSERT_EQ(shading.status, 200) << shading.message.body();
    const auto frames = Camera(2, 3).osdKeys;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()[2], 0x7E);
    EXPECT_EQ(frames.back()[3], 0x1E);

    // Values outside the panel's ranges are refused before the bus.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"set-hw-info", "101,0,0"},
                                                          {"set-hw-info", "1,16,0"},
                                                          {"set-hw-info", "1,2"},
                                                          {"set-model", "10"},
                                                          {"set-box-model", "2"},
                                                          {"zoom", ""}}) {
        EXPECT_EQ(command(name, value).status, 400) << name << " " << value;
    }
    EXPECT_EQ(Camera(2, 3).osdKeys.size(), frames.size());
    EXPECT_EQ(Call("POST", "/api/ports/2/cameras/9/info", {}, &*session).status, 503);
}

TEST_F(WebConsoleTest, UpgradeRunsInTheDaemonToTheEndAndHoldsThePort) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    EXPECT_EQ(Call("GET", "/api/ports/2/upgrade", {}, &*session).status, 404);
    const std::string image = TestImage();
    // Markup in the file's name comes back as text; the name still fits a type B camera.
    const std::string name = "R2460B_V02<i>.bin";
    const Reply started = Upload(*session,
                                 "/api/ports/2/cameras/3/upgrade?name=R2460B_V02%3Ci%3E.bin&model="
                                 "rev2&loader=0&sha256=" +
                                     Sha256Of(image),
                                 image);
    ASSERT_EQ(started.status, 202) << started.message.body();
    EXPECT_EQ(started.json["name"], name);
    EXPECT_EQ(started.message.body().find('<'), std::string::npos) << started.message.body();
    EXPECT_EQ(started.json["blocks"], 2);
    EXPECT_EQ(started.json["expectedSeconds"], 5);  // the restart's 3 s and a second a block
    EXPECT_EQ(started.json["state"], "running");

    // The port is the upgrade's until it ends: the link and the console are told who holds it.
    const Reply ports = Call("GET", "/api/ports", {}, &*session);
    EXPECT_EQ(ports.json["ports"][0]["holder"], "web console (admin)");
    EXPECT_EQ(ports.json["ports"][0]["upgrade"]["camera"], 3);
    const Reply busy = Call("POST", "/api/ports/2/cameras/1/version", {}, &*session);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json["holder"], "web console (admin)");
    EXPECT_EQ(busy.json["error"], "Port COM2 is in use by web console (admin).");
    {
        Client link;
        link.ctrl->Login("127.0.0.1", linkPort_, kUser, kPassword);
        link.ctrl->OpenSerialPort(Port(2));
        link.events.WaitCodes(1);
        EXPECT_TRUE(Logged("which web console (admin) holds"));
    }

    const std::vector<Json> events = FollowUpgrade(*session, 2);
    ASSERT_FALSE(events.empty());
    const Json& last = events.back();
    EXPECT_EQ(last["state"], "ended");
    EXPECT_EQ(last["ok"], true) << last.dump();
    EXPECT_EQ(last["text"], "Firmware upgrade is complete!");
    EXPECT_EQ(last["block"], 2);
    EXPECT_EQ(last["secondsLeft"], 0);
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["state"], "running");

    const auto record = Camera(2, 3);
    ASSERT_EQ(record.images.size(), 1u);
    EXPECT_TRUE(record.images[0].accepted);
    EXPECT_EQ(record.images[0].startAddress, 0x4000u);
    EXPECT_EQ(std::string(record.images[0].bytes.begin(), record.images[0].bytes.end()), image);

    // Coming back shows how it ended, and the port is free again.
    const Reply after = Call("GET", "/api/ports/2/upgrade", {}, &*session);
    EXPECT_EQ(after.json["text"], "Firmware upgrade is complete!");
    EXPECT_EQ(Call("POST", "/api/ports/2/cameras/3/version", {}, &*session).status, 200);
}

TEST_F(WebConsoleTest, StoppingTheDaemonEndsARunningUpgrade) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const std::string image = TestImage();
    ASSERT_EQ(
        Upload(*session, "/api/ports/2/cameras/3/upgrade?name=R2460B_V02.bin&model=rev2", image)
            .status,
        202);
    // The worker leaves through the download's ending and is joined; nothing is half saved.
    server_->Stop();
    EXPECT_TRUE(Logged("stopped"));
    EXPECT_TRUE(Camera(2, 3).images.empty());
}

TEST_F(WebConsoleTest, AnUpgradeCutShortByTheStopIsShownAfterTheRestartAndTheRecordKeepsBoth) {
    auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const std::string image = TestImage();
    const std::string query = "/api/ports/2/cameras/3/upgrade?name=R2460B_V02.bin&model=rev2";
    ASSERT_EQ(Upload(*session, query, image).status, 202);
    EXPECT_TRUE(
        Logged("web console (admin): upgrade of camera 3 on COM2 with R2460B_V02.bin "
               "started (2 blocks"));
    // Stopped once the first block is out: the camera is inside its download.
    for (;;) {
        const Reply now = Call("GET", "/api/ports/2/upgrade", {}, &*session);
        ASSERT_EQ(now.json["state"], "running") << now.message.body();
        if (now.json["block"].get<int>() >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_->Stop();
    EXPECT_TRUE(Logged("R2460B_V02.bin ended: cut short at block "));
    EXPECT_TRUE(Camera(2, 3).images.empty());

    StartServer();
    session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const Reply last = Call("GET", "/api/ports/2/upgrade", {}, &*session);
    ASSERT_EQ(last.status, 200);
    EXPECT_EQ(last.json["state"], "cut short");
    EXPECT_EQ(last.json["ok"], false);
    EXPECT_EQ(last.json["text"].get<std::string>().rfind("cut short at block ", 0), 0u)
        << last.json.dump();
    EXPECT_NE(last.json["advice"].get<std::string>().find("run the upgrade again"),
              std::string::npos);
    EXPECT_EQ(Call("GET", "/api/ports", {}, &*session).json["ports"][0]["upgrade"]["state"],
              "cut short");

    // Run again, the camera takes the whole image; the history shows both, newest first.
    ASSERT_EQ(Upload(*session, query, image).status, 202);
    const std::vector<Json> events = FollowUpgrade(*session, 2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["ok"], true) << events.back().dump();
    const Reply history = Call("GET", "/api/ports/2/history", {}, &*session);
    ASSERT_EQ(history.status, 200);
    ASSERT_EQ(history.json["upgrades"].size(), 2u) << history.message.body();
    EXPECT_EQ(history.json["upgrades"][0]["text"], "Firmware upgrade is complete!");
    EXPECT_EQ(history.json["upgrades"][1]["state"], "cut short");

    // A logged-in link client reads the same from the daemon's record.
    Client link;
    link.ctrl->Login("127.0.0.1", linkPort_, kUser, kPassword);
    link.events.WaitCodes(1);
    std::promise<std::optional<std::string>> answer;
    link.ctrl->QueryRecord(R"({"what":"upgrades","versionNot":"","dvr":"","port":"COM2","id":3,)"
                           R"("limit":0})",
                           [&](std::optional<std::string> text) { answer.set_value(text); });
    const auto text = answer.get_future().get();
    ASSERT_TRUE(text);
    std::vector<record::UpgradeRow> rows;
    ASSERT_TRUE(record::ParseUpgradesJson(*text, &rows)) << *text;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ok, true);
    EXPECT_EQ(rows[0].via, "console");
    EXPECT_EQ(rows[1].state, "cut short");
    EXPECT_EQ(rows[1].place.dvrFingerprint, server_->Fingerprint());
    EXPECT_TRUE(Logged("(admin): read the record's upgrades"));
}

TEST_F(WebConsoleTest, AnImageThatDoesNotFitIsRefusedWithOnlyReadVersionOnTheBus) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const std::string image = TestImage();
    std::string damaged = image;
    damaged[700] ^= 1;
    struct Case {
        std::string query;
        std::string body;
        int status;
        std::string error;  // the start of the refusal
    };
    const std::string digest = Sha256Of(image);
    const Case cases[] = {
        {"name=R2460B_V02.bin&model=rev2&sha256=" + digest, damaged, 422,
         "The file 'R2460B_V02.bin' does not match its SHA-256 checksum"},
        {"name=R2460AF_V02.bin&model=rev2", image, 422,
         "Camera model is R2460B.\nPlease select correct FW file for your camera model."},
        {"name=R2460B_V02.bin&model=rev1", image, 422,
         "Camera model is Rev 1.0.\nPlease select correct FW file for your camera model."},
        {"name=R2460B_L02.bin&model=rev2", image, 422, "Please select correct FW file."},
        {"name=R2460B_V02.bin&model=rev2&loader=1", image, 422,
         "Please select correct Loader file."},
        // Refused before the camera is asked anything.
        {"model=rev2", image, 400, "An upgrade names its image file"},
        {"name=R2460B_V02.bin&model=rev3", image, 400, "An upgrade gives the camera's model"},
        {"name=R2460B_V02.bin&model=rev2&sha256=abc", image, 400, "sha256= is a SHA-256"},
    };
    uint32_t asked = 0;
    for (const Case& c : cases) {
        const Reply reply = Upload(*session, "/api/ports/2/cameras/3/upgrade?" + c.query, c.body);
        EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.message.body();
        EXPECT_EQ(reply.json["error"].get<std::string>().rfind(c.error, 0), 0u)
            << reply.json["error"];
        if (c.status == 422) ++asked;
        const auto record = Camera(2, 3);
        EXPECT_EQ(record.versionRequests, asked) << c.query;
        EXPECT_TRUE(record.images.empty());
        EXPECT_TRUE(record.osdKeys.empty());
    }
    // Nothing was started, and the port is free.
    EXPECT_EQ(Call("GET", "/api/ports/2/upgrade", {}, &*session).status, 404);
    EXPECT_EQ(Call("GET", "/api/ports", {}, &*session).json["ports"][0]["holder"], nullptr);
}

TEST_F(WebConsoleTest, AnUploadIsBoundedInSizeAndTime) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const std::string head =
        "POST /api/ports/2/cameras/3/upgrade?name=R2460B_V02.bin&model=rev2 "
        "HTTP/1.1\r\nHost: 127.0.0.1:" +
        std::to_string(port_) + "\r\nOrigin: " + Origin() + "\r\nCookie: " + session->cookie +
        "\r\nX-CSRF-Token: " + session->csrf + "\r\n";
    {
        Connection c(port_);
        c.WriteRaw(head + "Content-Length: 16777216\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        Connection c(port_);
        c.WriteRaw(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 411);
    }
    {
        Connection c(port_);
        c.WriteRaw(head + "Content-Length: 1500\r\n\r\n" + std::string(100, 'x'));
        EXPECT_TRUE(c.Closed());
    }
    {
        // Without a session the image is refused from its head, before it is read.
        Connection c(port_);
        c.WriteRaw(
            "POST /api/ports/2/cameras/3/upgrade?name=R2460B_V02.bin&model=rev2 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
            std::to_string(port_) + "\r\nOrigin: " + Origin() +
            "\r\nContent-Length: 16000000\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
    }
    EXPECT_EQ(Camera(2, 3).versionRequests, 0u);
}

// A browser's device gets a credential of its own at a good login, in a long-lived cookie sent
// with logins only; with it the technician gets past a guesser at his address, naming him.
TEST_F(WebConsoleTest, DeviceCookieLetsTheTechnicianInPastAGuesserAtHisAddress) {
    Reply finish;
    ASSERT_TRUE(LogIn(kUser, kPassword, nullptr, {}, {}, &finish));
    std::string device;
    const auto [first, last] = finish.message.equal_range(http::field::set_cookie);
    for (auto field = first; field != last; ++field) {
        const std::string value(field->value());
        if (value.starts_with("kes_device=")) device = value;
    }
    ASSERT_FALSE(device.empty());
    EXPECT_NE(device.find("; Secure; HttpOnly; SameSite=Strict; Path=/api/login; Max-Age="),
              std::string::npos)
        << device;
    device = device.substr(0, device.find(';'));

    Reply refusal;
    EXPECT_FALSE(LogIn(kUser, "wrong", &refusal));
    EXPECT_EQ(refusal.status, 401);
    EXPECT_FALSE(LogIn(kUser, kPassword, &refusal));
    EXPECT_EQ(refusal.status, 429);
    EXPECT_TRUE(LogIn(kUser, kPassword, &refusal, device)) << refusal.message.body();
}

// Logins started from many addresses and never finished: the technician's login lives through
// them, and a login the daemon pushed out is not held against its address.
TEST_F(WebConsoleTest, ATechniciansLoginLivesThroughStartsFromManyAddresses) {
    scram::Client technician(kUser, kPassword, "", std::nullopt, scram::kMinIterations);
    const Reply start =
        Call("POST", "/api/login/start", Json{{"message", technician.FirstMessage()}}.dump());
    ASSERT_EQ(start.status, 200);
    const auto from = [](int i) {
        return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
    };
    const int starts = static_cast<int>(dvrd::web::kMaxPendingLogins) + 40;
    for (int i = 0; i < starts; ++i) {
        scram::Client guesser(kUser, "x", "", std::nullopt, scram::kMinIterations);
        const Reply r =
            Call("POST", "/api/login/start", Json{{"message", guesser.FirstMessage()}}.dump(),
                 nullptr, std::nullopt, std::nullopt, from(i));
        ASSERT_EQ(r.status, 200) << i;
    }
    const scram::Step final = technician.Final(start.json["message"].get<std::string>());
    const Reply finish = Call("POST", "/api/login/finish",
                              Json{{"id", start.json["id"]}, {"message", final.message}}.dump());
    EXPECT_EQ(finish.status, 200) << finish.message.body();
    EXPECT_TRUE(Logged("login under way dropped to make room"));
    // The newest starts were pushed out: their addresses log in at once.
    Reply refusal;
    EXPECT_TRUE(LogIn(kUser, kPassword, &refusal, {}, from(starts - 2))) << refusal.message.body();
}

// Four addresses hammering the login: the log keeps to 5 lines of a kind per address a minute.
TEST_F(WebConsoleTest, LoginsHammeredFromFourAddressesStayWithinTheLogLimit) {
    for (int round = 0; round < 12; ++round) {
        for (int a = 0; a < 4; ++a) {
            LogIn(kUser, "wrong", nullptr, {}, "127.0.3." + std::to_string(a + 1));
        }
    }
    for (int a = 0; a < 4; ++a) {
        EXPECT_LE(CountLogged("web client 127.0.3." + std::to_string(a + 1) + ":"), 10u) << a;
    }
    EXPECT_EQ(CountLogged("login refused"), 4u);  // one wrong password each, then throttled
}

// The console's own pool of connections that have not logged in, small, with a short deadline
// for the first head.
class WebConsolePoolTest : public WebConsoleTest {
  protected:
    void Adjust(dvrd::DvrConfig& config) override {
        config.web.headTimeoutMs = 3000;
        config.web.maxConnections = 8;
    }
};

// Bodies get their default time, so uploads can be held open.
class WebConsoleUploadTest : public WebConsoleTest {
  protected:
    void Adjust(dvrd::DvrConfig& config) override { config.web.bodyTimeoutMs = 30000; }
};

struct IdleShape {
    const char* name;
    int addresses;
    int each;
};

class WebConsoleIdleFlood : public WebConsolePoolTest,
                            public ::testing::WithParamInterface<IdleShape> {};

// Connections that stay idle fill the pool: a technician from a fresh address still gets in,
// each of his connections pushing out an idle one, and the log names it within its limit.
TEST_P(WebConsoleIdleFlood, ATechnicianFromAFreshAddressGetsIn) {
    const IdleShape shape = GetParam();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int a = 0; a < shape.addresses; ++a) {
        for (int i = 0; i < shape.each; ++i) {
            idle.push_back(std::make_unique<Connection>(port_, "127.0.4." + std::to_string(a + 1)));
        }
    }
    Reply refusal;
    EXPECT_TRUE(LogIn(kUser, kPassword, &refusal, {}, "127.0.5.1")) << refusal.message.body();
    EXPECT_TRUE(idle.front()->Closed());  // the oldest of the most held goes first
    EXPECT_TRUE(Logged("web client 127.0.4.1:"));
    for (int a = 0; a < shape.addresses; ++a) {
        EXPECT_LE(CountLogged("web client 127.0.4." + std::to_string(a + 1) + ":"), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WebConsoleIdleFlood,
                         ::testing::Values(IdleShape{"twoAddressesOfFour", 2, 4},
                                           IdleShape{"eightAddressesOfOne", 8, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection must finish its handshake and first request head within the head deadline:
// silent or trickling, it goes, and the log says why.
TEST_F(WebConsolePoolTest, NoWholeHeadInTimeIsDropped) {
    for (const std::string sent : {"", "GET / HTTP/1.1\r\nHo"}) {
        Connection c(port_);
        if (!sent.empty()) c.WriteRaw(sent);
        EXPECT_TRUE(c.Closed()) << sent;
    }
    EXPECT_TRUE(Logged(": sent no whole request in time; dropped"));
}

// An upload is refused from its head, before its body: the answer comes though no byte of the
// image was sent. Images in transit stay within the memory budget.
TEST_F(WebConsoleUploadTest, UploadsAreCheckedFromTheirHeadAndHeldWithinTheBudget) {
    const auto session = LogIn(kUser, kPassword);
    ASSERT_TRUE(session);
    const auto head = [&](const std::string& target, size_t length) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nOrigin: " + Origin() + "\r\nCookie: " + session->cookie +
               "\r\nX-CSRF-Token: " + session->csrf +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const std::string upgrade = "/upgrade?name=R2460B_V02.bin&model=rev2";
    const std::pair<std::string, int> refused[] = {
        {"/api/ports/9/cameras/3" + upgrade, 404},
        {"/api/ports/2/cameras/3/upgrade?model=rev2", 400},
        {"/api/ports/2/upgrade", 405},
    };
    for (const auto& [target, status] : refused) {
        Connection c(port_);
        c.WriteRaw(head(target, 1000000));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, status) << target;
    }
    {
        // A port the link holds.
        Client link;
        link.ctrl->Login("127.0.0.1", linkPort_, kUser, kPassword);
        link.ctrl->OpenSerialPort(Port(2));
        ASSERT_EQ(link.events.WaitCodes(2), (Codes{"S1", "S4"}));
        Connection c(port_);
        c.WriteRaw(head("/api/ports/2/cameras/3" + upgrade, 1000000));
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 409);
    }
    // The link's logout frees the port on the server's own time.
    for (int i = 0;
         i < 300 && !Call("GET", "/api/ports", {}, &*session).json["ports"][0]["holder"].is_null();
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Four of the largest images on their way fill the 64 MiB: a fifth, however small, waits.
    // From addresses of their own: the requests above spent much of this one's rate.
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Connection>(port_, "127.0.6." + std::to_string(i + 1)));
        held.back()->WriteRaw(head("/api/ports/2/cameras/3" + upgrade, dvrd::web::kMaxImageBody));
    }
    // A small image that passes the budget is refused after its body by the name check.
    const auto small = [&] {
        Connection c(port_, "127.0.6.9");
        c.WriteRaw(head("/api/ports/2/cameras/3" + upgrade + "&loader=1", 8) + "abcdefgh");
        return c.Read().value_or(Reply{});
    };
    const auto overBudget = [](const Reply& r) {
        return r.status == 503 &&
               r.message.body().find("receiving other images") != std::string::npos;
    };
    // Once the server has taken all four heads in, a small one is over the budget.
    std::unique_lock lock(logMutex_);
    ASSERT_TRUE(logged_.wait_for(lock, std::chrono::seconds(60), [&] {
        return std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
                   return l.find("receiving an image of 16777215 bytes") != std::string::npos;
               }) == 4;
    }));
    lock.unlock();
    EXPECT_TRUE(overBudget(small()));
    EXPECT_TRUE(Logged("upload refused: the DVR is receiving other images"));
    held.clear();  // their memory goes back when the server sees them go
    Reply after;
    for (int i = 0; i < 300 && overBudget(after = small()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(after.status, 422) << after.message.body();
}

}  // namespace
}  // namespace kes::test
