/*
 * Answers the web console's HTTP requests: embedded pages, the fingerprint, a two-step SCRAM
 * login, session, logout and the port list. Handle expires old state, routes by path, and lets API
 * calls other than info and login through only after Authorise has checked origin, session and
 * CSRF token. A pending login lives in three tables kept in step: logins_ by id, loginIds_ by
 * number, loginPool_ by party. The throttle is asked before a login is admitted and again before
 * its proof is checked. LoginFinish then opens the session that later requests name by cookie.
 */
#include "dvrd/web/WebApi.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dvrd/web/ConsoleFiles.h"

namespace kes::dvrd::web {
namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr size_t kTokenBytes = 16;  // 128 bits

// Gives 32 hex characters, two per byte, so 0xa7 becomes "a7". When the random source fails the
// result is empty, and callers must check for that before using it as a key or a cookie.
std::string RandomToken() {
    uint8_t bytes[kTokenBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// An empty secret matches nothing, not even another empty one, so a missing header cannot pass for
// a token. CRYPTO_memcmp takes the same time wherever the bytes differ.
bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// JSON whose strings may hold a camera's or a person's bytes: invalid UTF-8 is replaced rather
// than thrown on, and '<', '>' and '&' travel escaped, so even a page that wrongly took the
// text as markup would find none.
std::string JsonText(const Json& value) {
    const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    // JSON's own syntax uses none of these three characters, so they can stand only inside
    // strings, and replacing them across the whole text leaves the parsed values the same.
    for (char c : dumped) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Response JsonResponse(int status, const Json& value) {
    Response r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = JsonText(value);
    return r;
}

// For b in "a=1; b=2" the first pass reads a=1, the second skips the space and returns 2. The name
// must match whole, the first match wins, and a value may itself hold '='. An absent cookie and an
// empty one both give an empty string.
std::string CookieValue(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const size_t end = header.find(';', at);
        // When no ';' is left, end is npos, and as a length that takes the rest of the header.
        const std::string pair = header.substr(at, end == std::string::npos ? end : end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// The cookie carries the user beside the credential (as hex: a name may hold any UTF-8), so
// that the server can tell a device of ours from the request's head, before the login names
// its user.
std::string DeviceCookie(const std::string& credential, const std::string& user) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // User "Al" becomes 416c, so the value ends in ".416c". Hex holds no dot, which lets Device()
    // split at the last one whatever the credential holds. The unsigned type matters: a negative
    // char would index outside kHex.
    for (const unsigned char c : user) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    // The path limits the cookie to the login requests, the only ones that read it; the browser
    // does not send it with the rest.
    return std::string(kDeviceCookie) + "=" + credential + "." + hex +
           "; Secure; HttpOnly; SameSite=Strict; Path=/api/login; Max-Age=" +
           std::to_string(kDeviceCookieLifetime.count());
}

std::string SessionCookie(const std::string& token) {
    // An empty token gives the cookie that removes the session's: Max-Age=0 makes the browser drop
    // it. Name and path must stay the same in both forms, or the old cookie would remain. With a
    // token no age is given, so the browser keeps it only for its own session.
    return std::string(kSessionCookie) + "=" + token +
           "; Secure; HttpOnly; SameSite=Strict; Path=/" + (token.empty() ? "; Max-Age=0" : "");
}

// The message of a JSON body's "message" (and "id"), or nullopt when the body is not that.
std::optional<Json> JsonBody(const std::string& body) {
    // The false makes a parse error a discarded value instead of an exception, so a malformed body
    // ends as nullopt.
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> StringField(const Json& object, const char* key) {
    const auto it = object.find(key);
    // The type is checked before get, which would throw on a body such as {"id": 5}.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Response JsonAnswer(int status, const std::string& json) {
    // Text that is already JSON is parsed and written again, so that it gets the escaping of
    // JsonText too. If it does not parse, the body is null and the status stays as given.
    Json value = Json::parse(json, nullptr, false);
    return JsonResponse(status, value.is_discarded() ? Json(nullptr) : value);
}

std::vector<std::pair<std::string, std::string>> CommonHeaders(bool api) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Content-Security-Policy",
         "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Strict-Transport-Security", "max-age=31536000"},
    };
    // API answers carry things such as the CSRF token, which no cache may keep. Pages set their
    // own Cache-Control in Page().
    if (api) h.emplace_back("Cache-Control", "no-store");
    return h;
}

Response Failure(int status, const std::string& text) {
    return JsonResponse(status, Json{{"error", text}});
}

Response PortBusy(const std::string& portName, const std::string& holder) {
    return JsonResponse(409, Json{{"error", "Port " + portName + " is in use by " + holder + "."},
                                  {"holder", holder}});
}

std::string PortName(int32_t number) {
    // 10 is COM10, 11 is CH1 and 26 is CH16. The upgrade record stores these names and is matched
    // by them on loading, so changing them would cut old rows off from their ports.
    if (number >= 11) return "CH" + std::to_string(number - 10);
    return "COM" + std::to_string(number);
}

WebApi::WebApi(Daemon daemon, std::chrono::milliseconds sessionIdle)
    : daemon_(std::move(daemon)), sessionIdle_(sessionIdle) {
    // Both loggers are filled in when unset, so the methods below call them without a check. log
    // has to come first, as the fallback for logLimited copies it and then writes each line
    // without a limit.
    if (!daemon_.log) daemon_.log = [](const std::string&) {};
    if (!daemon_.logLimited) {
        daemon_.logLimited = [log = daemon_.log](const std::string&, const char*,
                                                 const std::string& line) { log(line); };
    }
}

// The console goes only with the daemon, and its connections' handlers may keep it until the
// daemon's I/O context is gone, after the throttle: logins still under way are not counted then.
WebApi::~WebApi() = default;

// Runs at the head of Handle and Authorise, so state ages out as requests come in. An unfinished
// login is reported to the throttle as abandoned and leaves all three tables together; its ticket
// and number are read before the erase that destroys them. A session goes once it has been idle
// for exactly sessionIdle_ or longer.
void WebApi::Expire() {
    const auto now = daemon_.now();
    for (auto it = logins_.begin(); it != logins_.end();) {
        if (now - it->second.started >= kLoginLifetime) {
            if (it->second.ticket) daemon_.throttle->Abandoned(*it->second.ticket, now);
            loginPool_.Remove(it->second.number);
            loginIds_.erase(it->second.number);
            it = logins_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = now - it->second.lastSeen >= sessionIdle_ ? sessions_.erase(it) : std::next(it);
    }
}

WebApi::Session* WebApi::FindSession(const Request& request, std::string* token) {
    *token = CookieValue(request.cookie, kSessionCookie);
    const auto it = sessions_.find(*token);
    if (token->empty() || it == sessions_.end()) return nullptr;
    // Being found counts as use and restarts the idle time. Age is not checked here, so Expire()
    // has to run first. The pointer returned holds only until the session is erased.
    it->second.lastSeen = daemon_.now();
    return &it->second;
}

namespace {

// Anything but GET and HEAD counts as a change, unknown methods included, so a new method falls
// under the origin and token checks by default.
bool IsChange(const Request& request) {
    return request.method != "GET" && request.method != "HEAD";
}

// A change must come from the console's own pages: a page of another site may make the browser
// send it, but cannot make it say it comes from here.
std::optional<Response> ForeignOrigin(const Request& request) {
    if (!IsChange(request) || (!request.origin.empty() && !request.host.empty() &&
                               request.origin == "https://" + request.host)) {
        return std::nullopt;
    }
    return Failure(403,
                   "This request does not come from the console's own page (its Origin is "
                   "missing or another site's). Open the console at its address and try again.");
}

// A login the throttle holds back: logged as the link logs it, and told when to come back.
// `budget`: held back by the failures of others (the budget over all addresses), which the
// answer says rather than blame the technician's address.
Response Throttled(const Daemon& daemon, const Request& request, LoginThrottle::Duration retryAfter,
                   bool budget) {
    // Rounded up and never below 1, so a client that waits as told does not come back too early:
    // 200 ms gives 1, 1500 ms gives 2. The log, the sentence, retryAfter and the header all carry
    // this one number.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAfter);
    const std::string wait = std::to_string(std::max<int64_t>(1, seconds.count()));
    daemon.logLimited(
        request.address, kRefusedLoginLines,
        request.peer +
            (budget ? ": login held back: the DVR's budget of failed logins is "
                      "spent; told to try again in "
                    : ": login throttled after failed logins; told to try again in ") +
            wait + " s");
    const std::string text =
        budget ? "The DVR is refusing logins for a moment: many wrong passwords were tried on "
                 "it lately, not from your address. Try again in " +
                     wait + " s."
               : "Too many wrong passwords: the DVR refuses logins from this address for now. "
                 "Try again in " +
                     wait + " s.";
    Response r = JsonResponse(429, Json{{"error", text}, {"retryAfter", std::stoi(wait)}});
    r.headers.emplace_back("Retry-After", wait);
    return r;
}

}  // namespace

// nullopt means the request may go on, and only then is *user set. The CSRF token belongs to the
// session, so the session must be found before the token can be compared. Reads need no token,
// which is how a reloaded page can fetch its own from /api/session.
std::optional<Response> WebApi::Authorise(const Request& request, std::string* user) {
    Expire();
    if (auto refusal = ForeignOrigin(request)) return refusal;
    std::string token;
    Session* session = FindSession(request, &token);
    if (session == nullptr) {
        return Failure(401, "Not logged in, or the session has ended: log in again.");
    }
    if (IsChange(request) && !SameSecret(request.csrfToken, session->csrf)) {
        return Failure(403,
                       "This request lacks the console's security token. Reload the page and "
                       "try again.");
    }
    *user = session->user;
    return std::nullopt;
}

Response WebApi::Handle(const Request& request) {
    Expire();
    // Routing ignores the query. Without a '?' find gives npos, and substr keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    const bool api = path.starts_with("/api/");
    // The routes sit in a lambda called on the spot, so every return in it, refusals included,
    // still passes the loop below that adds the common headers.
    Response response = [&]() -> Response {
        const bool change = IsChange(request);
        if (!api) {
            if (change) return Failure(405, "Pages are only read.");
            return Page(request, path);
        }
        if (path == "/api/info") {
            if (change) return Failure(405, "/api/info is only read.");
            return Info();
        }
        if (path == "/api/login/start" || path == "/api/login/finish") {
            // A client has no session yet at this point, so Authorise cannot be used; the origin
            // check it would have made is made here instead.
            if (auto refusal = ForeignOrigin(request)) return *refusal;
            if (request.method != "POST") return Failure(405, "A login is posted.");
            return path == "/api/login/start" ? LoginStart(request) : LoginFinish(request);
        }
        std::string user;
        if (auto refusal = Authorise(request, &user)) return *refusal;
        if (path == "/api/session" && !change) {
            std::string token;
            // The session is there: Authorise has just found it, and nothing in between erases
            // one.
            return JsonResponse(200,
                                Json{{"user", user}, {"csrf", FindSession(request, &token)->csrf}});
        }
        if (path == "/api/logout" && request.method == "POST") {
            std::string token;
            FindSession(request, &token);
            daemon_.log(request.peer + " (" + user + "): logged out");
            // Clearing the cookie alone would leave the session open on the server; erasing it
            // makes the token useless even to a browser that kept it.
            sessions_.erase(token);
            Response r;
            r.status = 204;
            r.headers.emplace_back("Set-Cookie", SessionCookie(""));
            return r;
        }
        if (path == "/api/ports" && !change) return Ports();
        return Failure(404, "No such request: " + path);
    }();
    for (auto& header : CommonHeaders(api)) response.headers.push_back(std::move(header));
    return response;
}

Response WebApi::Page(const Request& request, const std::string& path) const {
    const std::string wanted = path == "/" ? "/index.html" : path;
    // The path is only compared with the names in the embedded list. No file path is built from
    // it, so ".." or an escape simply matches nothing.
    for (const EmbeddedFile& file : ConsoleFiles()) {
        if (file.path != wanted) continue;
        Response r;
        r.contentType = std::string(file.type);
        if (request.method != "HEAD") r.body = std::string(file.body);
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    }
    return Failure(404, "No such page.");
}

Response WebApi::Info() const {
    return JsonResponse(200, Json{{"fingerprint", daemon_.fingerprint},
                                  {"fingerprintHex", daemon_.fingerprintHex}});
}

Response WebApi::LoginStart(const Request& request) {
    const auto body = JsonBody(request.body);
    const auto message = body ? StringField(*body, "message") : std::nullopt;
    if (!message) return Failure(400, "A login starts with {\"message\": client-first-message}.");
    // Browsers cannot bind to the TLS channel: only the plain mechanism is offered here.
    if (!message->starts_with("n,,")) {
        return Failure(400,
                       "The console's login is SCRAM-SHA-256 without channel binding ('n,,').");
    }
    auto scram =
        std::make_unique<scram::Server>(daemon_.lookup, daemon_.fakeSecret, daemon_.fakeIterations);
    // Parsed before the throttle is asked, because Admit needs the user name from the message. A
    // malformed start therefore takes no ticket.
    const scram::Step step = scram->First(*message);
    if (!step.Ok()) {
        daemon_.logLimited(request.address, kProtocolErrorLines,
                           request.peer + ": sent a malformed login; refused");
        return Failure(400, "The login message is not SCRAM-SHA-256.");
    }
    const auto now = daemon_.now();
    const std::string source = ThrottleSource(request.address);
    const std::string device = DeviceOf(request, scram->User());
    auto admission = daemon_.throttle->Admit(source, scram->User(), now, device);
    if (!admission.ticket) {
        return Throttled(daemon_, request, admission.retryAfter, admission.budget);
    }
    const std::string id = RandomToken();
    if (id.empty()) {
        // The failure is the DVR's own, so the ticket is given back as dropped and not held
        // against the client.
        daemon_.throttle->Dropped(*admission.ticket);
        return Failure(500, "The DVR's random number source failed; try again.");
    }
    // A device's logins are a party of their own: a flood from its address does not take
    // their places.
    const std::string party = device.empty() ? source : "device\n" + device;
    // Room is made before the new login is added, so it cannot be picked as its own victim.
    MakeRoomForLogin(party, now);
    const uint64_t number = ++loginNumber_;
    // The pool knows logins only by number, while the client holds the random id; loginIds_ leads
    // from one to the other. All three are filled here and must be emptied together.
    loginPool_.Add(number, party);
    loginIds_[number] = id;
    logins_[id] = Login{
        std::move(scram), std::move(admission.ticket), now, request.peer, request.address, number};
    return JsonResponse(200, Json{{"id", id}, {"message", step.message}});
}

// The pool chooses whom to push out; the callbacks answer what it cannot know. The first says
// whether a party is suspect: pushed out lately, or an address the throttle suspects, a check
// devices are spared. The second says whether a login has already had kLoginProofGrace to send its
// proof. No victim means nothing has to go.
void WebApi::MakeRoomForLogin(const std::string& party, Steady::time_point now) {
    const auto victim = loginPool_.Victim(
        party,
        [&](const std::string& p) {
            return loginPool_.PushedOutLately(p, now) ||
                   (!p.starts_with("device\n") && daemon_.throttle->Suspect(p, now));
        },
        [&](uint64_t number) {
            const auto id = loginIds_.find(number);
            if (id == loginIds_.end()) return false;
            const auto it = logins_.find(id->second);
            return it != logins_.end() && now - it->second.started >= kLoginProofGrace;
        });
    if (!victim) return;
    loginPool_.PushOut(*victim, now);
    const auto id = loginIds_.find(*victim);
    if (id == loginIds_.end()) return;
    if (const auto it = logins_.find(id->second); it != logins_.end()) {
        // The daemon let it go, not its client: no failure is counted.
        if (it->second.ticket) daemon_.throttle->Dropped(*it->second.ticket);
        // Counted over all addresses: a flood of starts from rotating addresses writes a few
        // lines a minute and a summary, not a line per address.
        daemon_.logLimited("all addresses", "logins under way dropped",
                           it->second.peer +
                               ": login under way dropped to make room for another (the table "
                               "of logins under way is full)");
        logins_.erase(it);
    }
    loginIds_.erase(id);
}

// A credential counts only for the user it names. If the cookie names someone other than the user
// logging in, the result is empty and the login is treated as coming from its address.
std::string WebApi::DeviceOf(const Request& request, const std::string& user) const {
    std::string named;
    const std::string id = Device(request, &named);
    return named == user ? id : std::string();
}

std::string WebApi::Device(const Request& request, std::string* user) const {
    if (daemon_.devices == nullptr) return {};
    const std::string cookie = CookieValue(request.cookie, kDeviceCookie);
    // Splits what DeviceCookie joined: credential, dot, user in hex. An odd number of digits is
    // refused, as each byte takes two.
    const size_t dot = cookie.rfind('.');
    if (cookie.empty() || dot == std::string::npos || (cookie.size() - dot - 1) % 2 != 0) {
        return {};
    }
    std::string name;
    for (size_t i = dot + 1; i + 1 < cookie.size(); i += 2) {
        const auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = nibble(cookie[i]), low = nibble(cookie[i + 1]);
        if (high < 0 || low < 0) return {};
        // "4a" gives 4 * 16 + 10 = 74, the letter J. Only lowercase digits are accepted, which is
        // how DeviceCookie writes them.
        name += static_cast<char>(high * 16 + low);
    }
    // Until Check accepts the credential the name is only the client's claim, so *user is set
    // after it and stays untouched on each refusal.
    const auto id = daemon_.devices->Check(name, cookie.substr(0, dot));
    if (!id) return {};
    *user = name;
    return *id;
}

// nullopt means there is no objection: the port is listed and has no holder, or no port list was
// supplied at all. A held port answers 409, an unlisted one 404.
std::optional<Response> WebApi::PortRefusal(int32_t port) const {
    if (!daemon_.ports) return std::nullopt;
    for (const PortView& p : daemon_.ports()) {
        if (p.number != port) continue;
        if (p.holder) return PortBusy(PortName(port), *p.holder);
        return std::nullopt;
    }
    return Failure(404, "There is no port " + PortName(port) + " on this DVR.");
}

std::string WebApi::SessionUser(const Request& request) const {
    const std::string token = CookieValue(request.cookie, kSessionCookie);
    const auto it = sessions_.find(token);
    // Unlike FindSession this leaves lastSeen alone, so asking whose session it is does not keep
    // it alive. It cannot expire sessions either, being const, and therefore applies the same idle
    // limit as Expire() itself.
    if (token.empty() || it == sessions_.end() ||
        daemon_.now() - it->second.lastSeen >= sessionIdle_) {
        return {};
    }
    return it->second.user;
}

Response WebApi::LoginFinish(const Request& request) {
    const auto body = JsonBody(request.body);
    const auto id = body ? StringField(*body, "id") : std::nullopt;
    const auto message = body ? StringField(*body, "message") : std::nullopt;
    if (!id || !message) {
        return Failure(400, "A login finishes with {\"id\": ..., \"message\": client-final}.");
    }
    const auto it = logins_.find(*id);
    if (it == logins_.end()) {
        return Failure(400, "This login has expired or is unknown: log in again.");
    }
    // The login leaves all three tables before its proof is looked at, so an id serves for one
    // attempt, right or wrong. The move has to come before the erase, which destroys the entry.
    Login login = std::move(it->second);
    logins_.erase(it);
    loginPool_.Remove(login.number);
    loginIds_.erase(login.number);
    const auto now = daemon_.now();
    if (login.ticket) {
        // The login is already off the tables here, so a client told to wait has to begin again
        // with LoginStart.
        const auto wait = daemon_.throttle->BeforeProof(*login.ticket, now);
        // Only the budget over all addresses holds a proof back here.
        if (wait > LoginThrottle::Duration::zero()) return Throttled(daemon_, request, wait, true);
    }
    const scram::Step step = login.scram->Final(*message);
    // These two errors count as failed logins, and the answer does not say whether the name or the
    // password was wrong. Other errors are malformed messages, reported below as abandoned with a
    // 400.
    if (step.error == scram::Error::AuthFailed || step.error == scram::Error::ChannelBinding) {
        if (login.ticket) daemon_.throttle->Failed(*login.ticket, now);
        // No name here: people type passwords into the name field too.
        daemon_.logLimited(request.address, kRefusedLoginLines,
                           request.peer + ": login refused (wrong user ID or password)");
        return Failure(401, "Wrong user ID or password.");
    }
    if (!step.Ok()) {
        if (login.ticket) daemon_.throttle->Abandoned(*login.ticket, now);
        daemon_.logLimited(request.address, kProtocolErrorLines,
                           request.peer + ": sent a malformed login; refused");
        return Failure(400, "The login message is not SCRAM-SHA-256.");
    }
    // Reported as soon as the proof holds, so a failing random source further down is not counted
    // as a failed login.
    if (login.ticket) daemon_.throttle->Succeeded(*login.ticket, now);
    const std::string token = RandomToken();
    const std::string csrf = RandomToken();
    if (token.empty() || csrf.empty()) {
        return Failure(500, "The DVR's random number source failed; try again.");
    }
    // At the limit the session idle longest makes way, rather than the new login being refused.
    // Checking before the insert keeps the count at kMaxSessions or below.
    if (sessions_.size() >= kMaxSessions) {
        auto quietest = sessions_.begin();
        for (auto s = sessions_.begin(); s != sessions_.end(); ++s) {
            if (s->second.lastSeen < quietest->second.lastSeen) quietest = s;
        }
        sessions_.erase(quietest);
    }
    const std::string user = login.scram->User();
    sessions_[token] = Session{user, csrf, now};
    daemon_.log(request.peer + ": logged in as " + user + " (web console)");
    // step.message is the server's final SCRAM message, by which the browser can verify that the
    // server knows the account's secret too.
    Response r = JsonResponse(200, Json{{"message", step.message}, {"user", user}, {"csrf", csrf}});
    r.headers.emplace_back("Set-Cookie", SessionCookie(token));
    // The device gets its credential for this user (or keeps the one it showed).
    if (daemon_.devices != nullptr && DeviceOf(request, user).empty()) {
        const std::string credential = daemon_.devices->Issue(user);
        if (!credential.empty()) {
            r.headers.emplace_back("Set-Cookie", DeviceCookie(credential, user));
        }
    }
    return r;
}

namespace {

// The text is parsed so that it lands in the list as an object, not as a quoted string. No view
// function, no upgrade and unreadable text all give null.
Json UpgradeOf(const std::function<std::optional<std::string>(int32_t)>& view, int32_t port) {
    if (!view) return nullptr;
    const auto text = view(port);
    if (!text) return nullptr;
    Json value = Json::parse(*text, nullptr, false);
    return value.is_discarded() ? Json(nullptr) : value;
}

}  // namespace

Response WebApi::Ports() const {
    Json list = Json::array();
    for (const PortView& p : daemon_.ports()) {
        list.push_back(Json{{"number", p.number},
                            {"name", PortName(p.number)},
                            {"kind", p.simulated ? "simulated" : "serial"},
                            {"holder", p.holder ? Json(*p.holder) : Json(nullptr)},
                            {"upgrade", UpgradeOf(upgradeView_, p.number)}});
    }
    return JsonResponse(200, Json{{"ports", list}});
}

}  // namespace kes::dvrd::web
