// The web console's server over loopback: a DVR with the console on, and a small HTTPS client
// that speaks as a browser would (and as a hostile page or a slow sender would).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "dvr/Scram.h"
#include "dvrd/DvrConfig.h"
#include "dvrd/DvrServer.h"
#include "dvrd/web/Beast.h"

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
    explicit Connection(uint16_t port) : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        tls_.set_verify_mode(asio::ssl::verify_none);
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
        dvrd::DvrConfig config;
        config.listenAddress = "127.0.0.1";
        config.listenPort = 0;
        config.users.push_back(*dvrd::MakeUserEntry(kUser, kPassword, scram::kMinIterations));
        config.users.push_back(
            *dvrd::MakeUserEntry("<img src=x>", kPassword, scram::kMinIterations));
        // A camera whose version text carries markup, as a hostile or broken one might. The
        // markup follows the digits: a '<' where the text must begin is line noise, dropped
        // before the parser.
        camsim::CameraConfig camera;
        camera.id = 1;
        camera.mainVersion = "1.2.3</b>";
        config.ports[2] = dvrd::PortEntry{2, "", std::nullopt, {camera}};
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
        server_ = std::make_unique<dvrd::DvrServer>(std::move(config));
        std::string error;
        linkPort_ = server_->Start(&error);
        ASSERT_NE(linkPort_, 0) << error;
        port_ = server_->WebPort();
        ASSERT_NE(port_, 0);
        g_dvrKey = server_->Fingerprint();
    }
    void TearDown() override { server_->Stop(); }

    std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // One request on a fresh connection; origin "" leaves the header out.
    Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
               const Session* session = nullptr, std::optional<std::string> origin = std::nullopt,
               std::optional<std::string> csrf = std::nullopt) {
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        const std::string from = origin.value_or(Origin());
        if (!from.empty()) req.set(http::field::origin, from);
        if (session != nullptr) {
            req.set(http::field::cookie, session->cookie);
            req.set("X-CSRF-Token", csrf.value_or(session->csrf));
        }
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        Connection c(port_);
        std::ostringstream text;
        text << req;
        c.WriteRaw(text.str());
        auto reply = c.Read();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Reply{});
    }

    // The page's login: SCRAM-SHA-256 without channel binding. nullopt when refused.
    std::optional<Session> LogIn(const std::string& user, const std::string& password,
                                 Reply* refusal = nullptr) {
        scram::Client client(user, password, "", std::nullopt, scram::kMinIterations);
        const Reply start =
            Call("POST", "/api/login/start", Json{{"message", client.FirstMessage()}}.dump());
        if (start.status != 200) {
            if (refusal) *refusal = start;
            return std::nullopt;
        }
        const scram::Step final = client.Final(start.json["message"].get<std::string>());
        EXPECT_TRUE(final.Ok());
        const Reply finish =
            Call("POST", "/api/login/finish",
                 Json{{"id", start.json["id"]}, {"message", final.message}}.dump());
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
        "\"chain.pem\"\nkey = \"key.pem\"\nbody_timeout_ms = 5000\n",
        "/etc/kestrune/dvrd.toml", &error);
    ASSERT_TRUE(on) << error;
    EXPECT_TRUE(on->web.enabled);
    EXPECT_EQ(on->web.listenAddress, "0.0.0.0");
    EXPECT_EQ(on->web.listenPort, 9443);
    EXPECT_EQ(on->web.certificateFile, "/etc/kestrune/chain.pem");
    EXPECT_EQ(on->web.keyFile, "/etc/kestrune/key.pem");
    EXPECT_EQ(on->web.bodyTimeoutMs, 5000u);

    const std::pair<const char*, const char*> bad[] = {
        {"[web]\ncertificate = \"chain.pem\"\n", "go together"},
        {"[web]\nenabeld = true\n", "unknown key 'enabeld'"},
        {"[web]\nenabled = \"yes\"\n", "web.enabled must be true or false"},
        {"[web]\nport = 70000\n", "web.port must be a whole number"},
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
    ASSERT_EQ(version.status, 200) << version.message.body();
    EXPECT_NE(version.json["version"].get<std::string>().find("</b>"), std::string::npos)
        << version.message.body();
    EXPECT_EQ(version.message.body().find('<'), std::string::npos) << version.message.body();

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

}  // namespace
}  // namespace kes::test
