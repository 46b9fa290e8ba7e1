// Logins to a DVR from a chosen local address (127.0.x.y: Linux answers every loopback address
// without set-up), as a user or as a guesser: the whole link up to the login's answer, with
// the DVR's key taken as it comes. For the daemon's tests and the attack benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "core/Asio.h"
#include "core/AsioSsl.h"

namespace kes::test {

struct LoginOutcome {
    enum class Kind { LoggedIn, Refused, Throttled, OtherError, Closed };
    bool challenged = false;  // the DVR sent its login challenge
    Kind kind = Kind::Closed;
    uint32_t code = 0;          // the DVR's Error code
    uint32_t retryAfterMs = 0;  // Throttled: what the DVR advised
    std::string cause;
    std::chrono::steady_clock::duration took{};
};

// One login from `local` to 127.0.0.1:`port`. Ends within `limit`.
// With an empty password: a half-done login, which takes the challenge and sends no proof, and
// waits until the DVR closes (Kind::Closed, code 0) or refuses the login.
asio::awaitable<LoginOutcome> TryLogin(asio::ssl::context& tls, std::string local, uint16_t port,
                                       std::string user, std::string password,
                                       std::chrono::milliseconds limit);

// Guessers on many addresses: each tries a wrong password, and after each answer pauses as the
// attack in the field did (1 s after a refusal), until Stop(). Runs on its own threads.
class Guessers {
  public:
    // niceness: of the guessers' threads (0: as the caller's). maxOpen: connections open at
    // once, all addresses together (0: one per address); beyond, an address waits its turn,
    // so that a flood from more addresses than this process may open descriptors stays in it.
    Guessers(uint16_t port, std::vector<std::string> addresses, std::string user, int threads = 2,
             int niceness = 0, size_t maxOpen = 0);
    ~Guessers();
    void Stop();
    // Wrong passwords the DVR looked at (answered "refused"), and logins it told to wait.
    uint64_t Tried() const { return tried_.load(); }
    uint64_t Throttled() const { return throttled_.load(); }
    uint64_t Other() const { return other_.load(); }

  private:
    using Due = std::pair<std::chrono::steady_clock::time_point, size_t>;
    // Takes the address whose next try is due first, tries it, and puts it back 1 s on.
    asio::awaitable<void> Guess();

    uint16_t port_;
    std::string user_;
    std::vector<std::string> addresses_;
    std::mutex dueMutex_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;  // soonest first
    std::atomic<uint64_t> guesses_{0};
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> tried_{0}, throttled_{0}, other_{0};
    std::vector<std::thread> threads_;
};

// Half-done logins on many addresses, `perAddress` connections each: each takes the login
// challenge, never sends its proof, and holds the connection until the DVR drops it; a new one
// follows 50 ms later (1 s after a login told to wait).
// Until Stop(). Runs on its own threads.
class HalfDoneLogins {
  public:
    HalfDoneLogins(uint16_t port, std::vector<std::string> addresses, int perAddress,
                   int threads = 1, int niceness = 0);
    ~HalfDoneLogins();
    void Stop();
    // Challenges taken, logins told to wait, connections (whatever came of them).
    uint64_t Challenges() const { return challenges_.load(); }
    uint64_t Throttled() const { return throttled_.load(); }
    uint64_t Connections() const { return connections_.load(); }

  private:
    asio::awaitable<void> Hold(std::string address);

    uint16_t port_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> challenges_{0}, throttled_{0}, connections_{0};
    std::vector<std::thread> threads_;
};

// Runs TryLogin to the end on a private context.
LoginOutcome LoginOnce(const std::string& local, uint16_t port, const std::string& user,
                       const std::string& password,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace kes::test
