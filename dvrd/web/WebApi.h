// What the console's requests do, apart from how they travel: the pages, the login by SCRAM
// proof (the browser derives the keys; we only check), sessions with their CSRF tokens, the
// same-origin rule for changes, and the ports. Plain structures in and out, so the HTTP layer
// (WebServer) stays thin and this part is tested and fuzzed without sockets.
//
// Threads: called on the daemon's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dvr/Scram.h"
#include "dvrd/DeviceCredentials.h"
#include "dvrd/LoginThrottle.h"
#include "dvrd/PendingPool.h"
#include "dvrd/web/ConsoleRecord.h"

namespace kes::dvrd::web {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // "/api/ports?x=1"
    std::string host;    // the Host header
    std::string origin;  // the Origin header; empty when absent
    std::string cookie;  // the Cookie header
    std::string csrfToken;
    std::string body;
    std::string peer;     // "web client 192.0.2.7:50112", for the log
    std::string address;  // the client's address, for the throttle
};

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the common ones
};

// What a port looks like from the console.
struct PortView {
    int32_t number = 0;
    bool simulated = false;
    std::optional<std::string> holder;  // who holds it now
};

// What the daemon lends the console.
struct Daemon {
    scram::VerifierLookup lookup;
    std::vector<uint8_t> fakeSecret;
    uint32_t fakeIterations = scram::kDefaultIterations;
    LoginThrottle* throttle = nullptr;  // shared with the link
    // Hands out and checks the credentials of technicians' devices; shared with the link.
    const DeviceCredentials* devices = nullptr;
    std::function<void(const std::string&)> log;
    // A line about a client that has not logged in, of a kind ("refused logins"): written
    // within the log's limit per address, as the link's are.
    std::function<void(const std::string& address, const char* kind, const std::string& line)>
        logLimited;
    std::function<std::vector<PortView>()> ports;
    // The daemon's record: where the console's readings and upgrades go.
    ConsoleRecord record;
    std::string fingerprint;  // "SHA256:..." of the console's certificate
    std::string fingerprintHex;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

constexpr const char* kSessionCookie = "kes_session";
// The device's credential: long-lived, sent only with logins.
constexpr const char* kDeviceCookie = "kes_device";
constexpr std::chrono::seconds kDeviceCookieLifetime{400 * 24 * 3600};  // browsers' longest
// A login between its start and its finish.
constexpr std::chrono::seconds kLoginLifetime{30};
// Logins under way, all together and from one address (IPv6: /64). When the table is full a
// start pushes one out, as the pool of connections does: first one of a suspect address or one
// that has had ample time for its proof, then one of the address holding most, then the
// newest (a flood's starts push each other out while a person's young login lives). A login
// pushed out is no failed login.
constexpr size_t kMaxPendingLogins = 256;
constexpr size_t kMaxPendingLoginsPerAddress = 8;
// A phone's PBKDF2 at 600,000 iterations takes a few seconds; a login older than this without
// its proof is held by a page that went, or by a flood.
constexpr std::chrono::seconds kLoginProofGrace{5};
// Sessions: beyond this the quietest goes.
constexpr size_t kMaxSessions = 64;

// Kinds of the log's limited lines, as its summaries name them.
constexpr const char* kRefusedLoginLines = "refused logins";
constexpr const char* kProtocolErrorLines = "protocol errors";

// The headers every answer carries (the page's policy), and those of the API's answers.
std::vector<std::pair<std::string, std::string>> CommonHeaders(bool api);
// An answer of JSON text (as dumped), with '<', '>' and '&' escaped inside its strings.
Response JsonAnswer(int status, const std::string& json);
// A failure as the API gives it: {"error": text}.
Response Failure(int status, const std::string& text);
// 409: the port is held by someone else, named in the text and in "holder".
Response PortBusy(const std::string& portName, const std::string& holder);
// "COM2", "CH5".
std::string PortName(int32_t number);

class WebApi {
  public:
    WebApi(Daemon daemon, std::chrono::milliseconds sessionIdle);
    ~WebApi();
    WebApi(const WebApi&) = delete;
    WebApi& operator=(const WebApi&) = delete;

    Response Handle(const Request& request);
    // For requests handled elsewhere (a camera's): nullopt when the request comes from the
    // console's own page with a live session and its token (the user in *user), else the
    // refusal to send.
    std::optional<Response> Authorise(const Request& request, std::string* user);
    // Where GET /api/ports finds each port's last upgrade (its JSON text).
    void SetUpgradeView(std::function<std::optional<std::string>(int32_t port)> view) {
        upgradeView_ = std::move(view);
    }
    // Why a port may not be taken now (404 no such port, 409 held, naming who); nullopt when it
    // may. Read from the daemon's port list: taking it is the caller's next step.
    std::optional<Response> PortRefusal(int32_t port) const;
    // The id of the device credential the request's cookie carries when it is one of ours (its
    // user in *user); empty otherwise.
    std::string Device(const Request& request, std::string* user) const;
    // The user of the live session the request carries, or empty (the session is not touched).
    std::string SessionUser(const Request& request) const;
    size_t Sessions() const { return sessions_.size(); }
    size_t PendingLogins() const { return logins_.size(); }

  private:
    struct Login {
        std::unique_ptr<scram::Server> scram;
        std::optional<LoginThrottle::Ticket> ticket;
        std::chrono::steady_clock::time_point started;
        std::string peer;
        std::string address;
        uint64_t number = 0;  // its place in loginPool_
    };
    struct Session {
        std::string user;
        std::string csrf;
        std::chrono::steady_clock::time_point lastSeen;
    };

    Response Page(const Request& request, const std::string& path) const;
    Response Info() const;
    Response LoginStart(const Request& request);
    Response LoginFinish(const Request& request);
    void MakeRoomForLogin(const std::string& party, std::chrono::steady_clock::time_point now);
    std::string DeviceOf(const Request& request, const std::string& user) const;
    Response Ports() const;
    Session* FindSession(const Request& request, std::string* token);
    void Expire();

    Daemon daemon_;
    std::chrono::milliseconds sessionIdle_;
    std::map<std::string, Login> logins_;
    PendingPool loginPool_{{kMaxPendingLogins, kMaxPendingLoginsPerAddress, true}};
    std::map<uint64_t, std::string> loginIds_;  // by number, oldest first
    uint64_t loginNumber_ = 0;
    std::map<std::string, Session> sessions_;
    std::function<std::optional<std::string>(int32_t)> upgradeView_;
};

}  // namespace kes::dvrd::web
