/*
 * Plays the client's side of a login to the daemon on loopback: TLS handshake, Hello, then the
 * SCRAM messages, with whatever ended the attempt turned into a LoginOutcome. TryLogin runs one
 * attempt under a time limit and LoginOnce wraps it for a caller that blocks. Guessers and
 * HalfDoneLogins repeat such attempts from several local addresses on their own threads, as load,
 * and count how they end. Both spawn their coroutines before starting the threads that run them,
 * and both must be stopped before their counters hold still.
 */
#include "LoginProbe.h"

// GCC 12 at -O1 and above (the sanitizer builds) takes the frames of these coroutines as freed
// by another operator delete than the one that made them: Asio's awaitable frames use its own
// pair, and the alarm is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"

namespace kes::test {
namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using Steady = std::chrono::steady_clock;

// State of one connection. The version is held twice, here for encoding and inside the decoder for
// reading, so the two must change together once the Hellos have settled it.
struct Session {
    Session(const asio::any_io_executor& executor, asio::ssl::context& tls)
        : stream(executor, tls), timer(executor) {}
    Stream stream;
    asio::steady_timer timer;
    link::Decoder decoder{link::kLowestTlsVersion};
    uint8_t version = link::kLowestTlsVersion;
};

// False both when the message cannot be encoded in the current version and when the connection
// fails; callers treat the two alike.
asio::awaitable<bool> Write(Session& s, const link::Message& m) {
    const auto wire = link::Encode(m, s.version);
    if (!wire) co_return false;
    asio::error_code ec;
    co_await asio::async_write(s.stream, asio::buffer(*wire),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Asks the decoder before the socket, because one read may bring several messages or only part of
// one. Undecodable bytes, a closed connection and the time limit in TryLogin all end in nullopt.
asio::awaitable<std::optional<link::Message>> Read(Session& s) {
    uint8_t buffer[2048];
    for (;;) {
        if (auto m = s.decoder.Next()) co_return m;
        if (s.decoder.Error() != 0) co_return std::nullopt;
        asio::error_code ec;
        const size_t n = co_await s.stream.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        s.decoder.Feed(buffer, n);
    }
}

LoginOutcome FromError(const link::Message& m) {
    LoginOutcome o;
    o.code = m.code;
    o.retryAfterMs = m.retryAfterMs;
    o.cause = m.cause;
    o.kind = m.code == link::content::kLoginRefused     ? LoginOutcome::Kind::Refused
             : m.code == link::content::kLoginThrottled ? LoginOutcome::Kind::Throttled
                                                        : LoginOutcome::Kind::OtherError;
    return o;
}

// Any step that fails without word from the DVR returns the untouched default outcome; an Error
// message read in place of the expected answer is reported through FromError instead.
asio::awaitable<LoginOutcome> Exchange(Session& s, const std::string& local, uint16_t port,
                                       const std::string& user, const std::string& password) {
    LoginOutcome closed;
    asio::error_code ec;
    tcp::socket& socket = s.stream.next_layer();
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(local), 0}, ec);
    if (ec) co_return closed;
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return closed;
    co_await s.stream.async_handshake(Stream::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return closed;
    // SSL_get1_peer_certificate hands over a reference of its own, which must be freed here, after
    // the binding has been computed from it. The binding ties the SCRAM proof to this certificate.
    X509* certificate = SSL_get1_peer_certificate(s.stream.native_handle());
    auto binding = tls::ServerEndPointBinding(certificate);
    X509_free(certificate);
    if (!binding) co_return closed;

    if (!co_await Write(s, link::MakeHello())) co_return closed;
    auto hello = co_await Read(s);
    if (!hello) co_return closed;
    if (hello->type == link::MsgType::Error) co_return FromError(*hello);
    // The Hello and its answer travel in the lowest TLS version; what follows uses the highest one
    // both sides share.
    s.version = link::CommonVersion(hello->minVersion, hello->maxVersion, link::kLowestTlsVersion,
                                    link::kVersion);
    s.decoder.SetVersion(s.version);

    scram::Client scram(user, password, {}, std::move(*binding), scram::kMinIterations);
    if (!co_await Write(s, link::MakeAuth(link::MsgType::AuthStart, scram.FirstMessage())))
        co_return closed;
    auto challenge = co_await Read(s);
    if (!challenge) co_return closed;
    if (challenge->type == link::MsgType::Error) co_return FromError(*challenge);
    // An empty password is a signal rather than a guess: HalfDoneLogins passes it to stop after
    // the challenge and keep the connection open.
    if (password.empty()) {
        // Half done: no proof, until the DVR gives up on it.
        auto last = co_await Read(s);
        LoginOutcome o = last && last->type == link::MsgType::Error ? FromError(*last) : closed;
        o.challenged = true;
        co_return o;
    }
    const scram::Step step = scram.Final(challenge->Text());
    if (!step.Ok() || !co_await Write(s, link::MakeAuth(link::MsgType::AuthProof, step.message))) {
        co_return closed;
    }
    auto answer = co_await Read(s);
    if (!answer) co_return closed;
    if (answer->type == link::MsgType::Error) co_return FromError(*answer);
    LoginOutcome o;
    o.kind = answer->type == link::MsgType::AuthOk ? LoginOutcome::Kind::LoggedIn
                                                   : LoginOutcome::Kind::OtherError;
    if (o.kind == LoginOutcome::Kind::LoggedIn)
        co_await Write(s, link::MakeSimple(link::MsgType::Logout));
    co_return o;
}

}  // namespace

// The strings are taken by value so that they live in the coroutine's frame across suspensions;
// the TLS context is only referenced and must outlive the attempt.
asio::awaitable<LoginOutcome> TryLogin(asio::ssl::context& tls, std::string local, uint16_t port,
                                       std::string user, std::string password,
                                       std::chrono::milliseconds limit) {
    const auto start = Steady::now();
    // Shared with the timer's handler, which still runs after a cancel and may do so when this
    // coroutine has already finished.
    auto s = std::make_shared<Session>(co_await asio::this_coro::executor, tls);
    s->timer.expires_after(limit);
    // Closing the socket makes the pending connect, handshake, read or write fail, which is how
    // the limit gets Exchange to return.
    s->timer.async_wait([s](const asio::error_code& ec) {
        if (ec) return;
        asio::error_code ignored;
        s->stream.next_layer().close(ignored);
    });
    LoginOutcome o = co_await Exchange(*s, local, port, user, password);
    // A timer left pending would keep io.run() in LoginOnce busy until the whole limit had passed.
    s->timer.cancel();
    asio::error_code ignored;
    s->stream.next_layer().close(ignored);
    o.took = Steady::now() - start;
    co_return o;
}

LoginOutcome LoginOnce(const std::string& local, uint16_t port, const std::string& user,
                       const std::string& password, std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    LoginOutcome result;
    asio::co_spawn(io, TryLogin(tls, local, port, user, password, limit),
                   [&](std::exception_ptr, LoginOutcome o) { result = std::move(o); });
    // Returns once the attempt and its timer are both done; the completion handler runs on this
    // thread, so the result is set by then.
    io.run();
    return result;
}

Guessers::Guessers(uint16_t port, std::vector<std::string> addresses, std::string user, int threads,
                   int niceness, size_t maxOpen)
    : port_(port), user_(std::move(user)), addresses_(std::move(addresses)) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    const auto now = Steady::now();
    for (size_t i = 0; i < addresses_.size(); ++i) due_.emplace(now, i);
    // With 10 addresses and maxOpen 3, three workers share the ten; maxOpen 0 gives every address
    // its own worker.
    const size_t workers = maxOpen == 0 ? addresses_.size() : std::min(maxOpen, addresses_.size());
    // Spawned before the threads start, since io_.run() returns at once when there is no work.
    for (size_t i = 0; i < workers; ++i) asio::co_spawn(io_, Guess(), asio::detached);
    for (int i = 0; i < threads; ++i) {
        // On Linux this sets the nice value of the calling thread alone, leaving the rest of the
        // test process as it was.
        threads_.emplace_back([this, niceness] {
            // Guessers on this machine stand for guessers on others: they must not take the
            // CPU that the user's login (and the daemon) would have to themselves.
            if (niceness != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
            io_.run();
        });
    }
}

Guessers::~Guessers() { Stop(); }

// Stopping the context makes run() return without waiting for open attempts. The joinable check
// lets the destructor call this again after an explicit Stop.
void Guessers::Stop() {
    stop_ = true;
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// A worker takes an entry out of due_ and puts it back only after the attempt, so no entry is
// tried by two workers at once.
asio::awaitable<void> Guessers::Guess() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stop_) {
        Due next;
        {
            // The lock's scope ends before the co_await below: the coroutine may resume on another
            // thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(dueMutex_);
            next = due_.top();  // never empty: there are no more workers than addresses
            due_.pop();
        }
        pause.expires_at(next.first);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stop_) co_return;
        // The running number makes each guess a different password: wrong-0, wrong-1 and so on.
        const LoginOutcome o = co_await TryLogin(tls_, addresses_[next.second], port_, user_,
                                                 "wrong-" + std::to_string(guesses_++),
                                                 std::chrono::milliseconds(5000));
        switch (o.kind) {
            case LoginOutcome::Kind::Refused:
                ++tried_;
                break;
            case LoginOutcome::Kind::Throttled:
                ++throttled_;
                break;
            default:
                ++other_;
                break;
        }
        std::lock_guard lock(dueMutex_);
        // The second counts from the end of the attempt: one that took 300 ms puts the next start
        // for that entry at least 1.3 s after its own.
        due_.emplace(Steady::now() + std::chrono::seconds(1), next.second);
    }
}

}  // namespace kes::test

namespace kes::test {

HalfDoneLogins::HalfDoneLogins(uint16_t port, std::vector<std::string> addresses, int perAddress,
                               int threads, int niceness)
    : port_(port) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    for (const auto& a : addresses) {
        // Four addresses with perAddress 8 make 32 coroutines, each holding at most one connection
        // at a time.
        for (int i = 0; i < perAddress; ++i) asio::co_spawn(io_, Hold(a), asio::detached);
    }
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, niceness] {
            if (niceness != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
            io_.run();
        });
    }
}

HalfDoneLogins::~HalfDoneLogins() { Stop(); }

void HalfDoneLogins::Stop() {
    stop_ = true;
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// The address is a copy because the coroutine outlives the constructor's argument it came from.
asio::awaitable<void> HalfDoneLogins::Hold(std::string address) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stop_) {
        const LoginOutcome o =
            co_await TryLogin(tls_, address, port_, "root", "", std::chrono::minutes(5));
        // Counts finished attempts, including those that never connected; only challenges_ tells
        // how many got as far as the challenge.
        ++connections_;
        challenges_ += o.challenged;
        const bool throttled = o.kind == LoginOutcome::Kind::Throttled;
        throttled_ += throttled;
        // A throttled attempt waits a full second before the next; after any other ending the
        // place is taken again in 50 ms.
        pause.expires_after(std::chrono::milliseconds(throttled ? 1000 : 50));
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace kes::test
