// kes_dvrd_bench: a kestrune-dvrd process under attack, in real time.
//   attack: guessers on --addresses loopback addresses (127.1.x.y), each trying a wrong password
//     and pausing 1 s after every answer, as the attack in the field did. Meanwhile, every
//     --every seconds, the user logs in with the right password from a fresh address and from
//     the address of an earlier login. Shows each login's time, the wrong passwords the daemon
//     looked at per second, and the daemon's CPU and RSS.
//   login-cost: the time of one whole login (TLS, greeting, SCRAM-SHA-256-PLUS) against the
//     daemon for a verifier of 100,000 and of 600,000 iterations.
// Not a test: it asserts nothing and is built only with -DKES_BUILD_BENCH=ON.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoginProbe.h"
#include "dvr/Scram.h"

namespace {

using Steady = std::chrono::steady_clock;
using kes::test::LoginOutcome;
constexpr char kPassword[] = "24680";

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

uint16_t FreePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The daemon as a child process, with a configuration of its own.
class Daemon {
  public:
    Daemon(const std::string& folder, uint32_t userIterations, uint16_t port) : port_(port) {
        const auto admin = kes::scram::MakeVerifier(kPassword, userIterations);
        const auto other = kes::scram::MakeVerifier("other-password", 4096);
        std::ofstream config(folder + "/dvrd.toml");
        config << "[listen]\naddress = \"127.0.0.1\"\nport = " << port
               << "\n[link]\nmax_clients = 64\n[users]\nadmin = \""
               << kes::scram::FormatVerifier(*admin)
               << "\"\n"
               // Unknown names get the count most users have: the guessers' cheap ones.
               << "u1 = \"" << kes::scram::FormatVerifier(*other) << "\"\nu2 = \""
               << kes::scram::FormatVerifier(*other) << "\"\n"
               << "[[port]]\nnumber = 2\ncameras = [\"id=1,type=B\"]\n";
        config.close();
        std::filesystem::permissions(
            folder + "/dvrd.toml",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        pid_ = fork();
        if (pid_ == 0) {
            const std::string log = folder + "/dvrd.log";
            std::freopen(log.c_str(), "w", stderr);
            const std::string path = folder + "/dvrd.toml";
            execl(KES_DVRD_PATH, "kestrune-dvrd", "run", "--config", path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            asio::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "the daemon did not start; see %s/dvrd.log\n", folder.c_str());
        std::exit(1);
    }
    ~Daemon() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    uint16_t Port() const { return port_; }
    // User and system CPU seconds so far.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(f);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    double RssMb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

  private:
    uint16_t port_;
    pid_t pid_ = -1;
};

std::string Folder() {
    char folder[] = "/tmp/kes-dvrd-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::exit(1);
    return folder;
}

const char* KindName(LoginOutcome::Kind k) {
    switch (k) {
        case LoginOutcome::Kind::LoggedIn:
            return "logged in";
        case LoginOutcome::Kind::Refused:
            return "refused";
        case LoginOutcome::Kind::Throttled:
            return "throttled";
        case LoginOutcome::Kind::OtherError:
            return "error";
        case LoginOutcome::Kind::Closed:
            return "closed";
    }
    return "?";
}

int Attack(int addresses, int warmup, int seconds, int every, uint32_t iterations) {
    const std::string folder = Folder();
    Daemon daemon(folder, iterations, FreePort());
    const uint16_t port = daemon.Port();
    const std::string earlier = "127.0.5.1";
    const auto first = kes::test::LoginOnce(earlier, port, "admin", kPassword);
    std::printf("attack: %d guessing addresses, the user's verifier %u iterations\n", addresses,
                iterations);
    std::printf("the user's earlier login from %s: %s in %.3f s\n", earlier.c_str(),
                KindName(first.kind), Seconds(first.took));
    const double rss0 = daemon.RssMb();

    std::vector<std::string> list;
    for (int i = 0; i < addresses; ++i)
        list.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    kes::test::Guessers guessers(port, list, "root", 2, 10);
    // One behind the user's earlier address too, trying another name.
    kes::test::Guessers neighbour(port, {earlier}, "operator", 1, 10);
    // Until every address has had its first try (which the budget lets through), at most
    // --warmup seconds: the window measured then shows the steady rate.
    const auto warmStart = Steady::now();
    while (guessers.Tried() < static_cast<uint64_t>(addresses) &&
           Steady::now() - warmStart < std::chrono::seconds(warmup)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf(
        "after %.1f s of warm-up: %llu wrong passwords looked at, %llu logins told to "
        "wait, %llu other outcomes (timed out, or closed for room)\n",
        Seconds(Steady::now() - warmStart),
        static_cast<unsigned long long>(guessers.Tried() + neighbour.Tried()),
        static_cast<unsigned long long>(guessers.Throttled() + neighbour.Throttled()),
        static_cast<unsigned long long>(guessers.Other() + neighbour.Other()));

    const uint64_t tried0 = guessers.Tried() + neighbour.Tried();
    const uint64_t held0 = guessers.Throttled() + neighbour.Throttled();
    const double cpu0 = daemon.CpuSeconds();
    const auto start = Steady::now();
    std::vector<double> fresh, known;
    int freshOk = 0, knownOk = 0, n = 0;
    std::printf("\n  t s   user from           outcome     seconds\n");
    while (Steady::now() - start < std::chrono::seconds(seconds)) {
        const std::string address = "127.2.0." + std::to_string(++n);
        for (const std::string& from : {address, earlier}) {
            const auto o = kes::test::LoginOnce(from, port, "admin", kPassword);
            const bool ok = o.kind == LoginOutcome::Kind::LoggedIn;
            (from == earlier ? known : fresh).push_back(Seconds(o.took));
            (from == earlier ? knownOk : freshOk) += ok;
            std::printf("%5.1f   %-18s %-11s %7.3f\n", Seconds(Steady::now() - start),
                        (from == earlier ? from + " (known)" : from + " (fresh)").c_str(),
                        KindName(o.kind), Seconds(o.took));
        }
        std::this_thread::sleep_for(std::chrono::seconds(every));
    }
    const double wall = Seconds(Steady::now() - start);
    const uint64_t tried = guessers.Tried() + neighbour.Tried() - tried0;
    const uint64_t held = guessers.Throttled() + neighbour.Throttled() - held0;
    const double cpu = daemon.CpuSeconds() - cpu0;
    const double rss = daemon.RssMb();
    guessers.Stop();
    neighbour.Stop();
    std::sort(fresh.begin(), fresh.end());
    std::sort(known.begin(), known.end());
    std::printf(
        "\nover %.1f s: %llu wrong passwords looked at (%.2f per s; the limit is 10), %llu "
        "logins told to wait (%.0f per s)\n",
        wall, static_cast<unsigned long long>(tried), static_cast<double>(tried) / wall,
        static_cast<unsigned long long>(held), static_cast<double>(held) / wall);
    std::printf(
        "user from a fresh address: %d of %zu logged in, seconds least %.3f median %.3f "
        "most %.3f\n",
        freshOk, fresh.size(), fresh.front(), fresh[fresh.size() / 2], fresh.back());
    std::printf(
        "user from the earlier address: %d of %zu logged in, seconds least %.3f median "
        "%.3f most %.3f\n",
        knownOk, known.size(), known.front(), known[known.size() / 2], known.back());
    std::printf("daemon: CPU %.1f %% of one core, RSS %.1f MB (%.1f MB before the attack)\n",
                100 * cpu / wall, rss, rss0);
    std::filesystem::remove_all(folder);
    return 0;
}

// Hostile logins as fast as the daemon takes them, from `sources` addresses in turn (each a
// new entry of every per-address table), 64 at a time; the daemon's RSS after each step.
int Flood(int connections, int step, int sources) {
    const std::string folder = Folder();
    Daemon daemon(folder, 4096, FreePort());
    std::printf(
        "flood: %d hostile logins (TLS, greeting, a wrong proof) from %d addresses, 64 at "
        "a time\n%10s %9s %8s\n",
        connections, sources, "logins", "RSS MB", "CPU s");
    std::printf("%10d %9.1f %8.2f\n", 0, daemon.RssMb(), daemon.CpuSeconds());
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    std::atomic<int> next{0}, done{0};
    const uint16_t port = daemon.Port();
    auto worker = [&]() -> asio::awaitable<void> {
        for (int n; (n = next++) < connections;) {
            const int s = n % sources;
            const std::string address =
                "127.3." + std::to_string(s / 250) + "." + std::to_string(1 + s % 250);
            co_await kes::test::TryLogin(tls, address, port, "root", "wrong",
                                         std::chrono::milliseconds(5000));
            ++done;
        }
    };
    for (int i = 0; i < 64; ++i) asio::co_spawn(io, worker(), asio::detached);
    std::thread runner([&] { io.run(); });
    for (int reported = step; reported <= connections; reported += step) {
        while (done < reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("%10d %9.1f %8.2f\n", reported, daemon.RssMb(), daemon.CpuSeconds());
        std::fflush(stdout);
    }
    runner.join();
    std::filesystem::remove_all(folder);
    return 0;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int LoginCost(int runs) {
    // The client's part that grows with the count: one PBKDF2-SHA256, in CPU time (what the
    // login costs on an idle core, whatever else the machine runs).
    std::printf("login-cost: the client's PBKDF2-SHA256 in CPU seconds, %d runs\n", runs);
    for (const uint32_t iterations : {100000u, 600000u}) {
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            const double before = ThreadCpuSeconds();
            if (!kes::scram::MakeVerifier(kPassword, iterations)) return 1;
            t.push_back(ThreadCpuSeconds() - before);
        }
        std::sort(t.begin(), t.end());
        std::printf("%7u iterations: CPU seconds least %.3f median %.3f most %.3f\n", iterations,
                    t.front(), t[t.size() / 2], t.back());
    }
    std::printf(
        "login-cost: one whole login (TCP, TLS 1.3, greeting, SCRAM-SHA-256-PLUS), %d "
        "runs\n",
        runs);
    for (const uint32_t iterations : {100000u, 600000u}) {
        const std::string folder = Folder();
        Daemon daemon(folder, iterations, FreePort());
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            const auto o = kes::test::LoginOnce("127.0.0.1", daemon.Port(), "admin", kPassword,
                                                std::chrono::milliseconds(10000));
            if (o.kind != LoginOutcome::Kind::LoggedIn) {
                std::printf("login failed: %s\n", KindName(o.kind));
                return 1;
            }
            t.push_back(Seconds(o.took));
        }
        std::sort(t.begin(), t.end());
        std::printf("%7u iterations: seconds least %.3f median %.3f most %.3f\n", iterations,
                    t.front(), t[t.size() / 2], t.back());
        std::filesystem::remove_all(folder);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    int addresses = 100, warmup = 15, seconds = 20, every = 2, runs = 5;
    int connections = 100000, step = 10000, sources = 20000;
    uint32_t iterations = kes::scram::kDefaultIterations;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--addresses") addresses = value;
        if (key == "--warmup") warmup = value;
        if (key == "--seconds") seconds = value;
        if (key == "--every") every = value;
        if (key == "--runs") runs = value;
        if (key == "--connections") connections = value;
        if (key == "--step") step = value;
        if (key == "--sources") sources = value;
        if (key == "--iterations") iterations = static_cast<uint32_t>(value);
    }
    if (mode == "attack") return Attack(addresses, warmup, seconds, every, iterations);
    if (mode == "login-cost") return LoginCost(runs);
    if (mode == "flood") return Flood(connections, step, sources);
    std::fprintf(stderr,
                 "usage: kes_dvrd_bench attack [--addresses N] [--warmup S] [--seconds S] "
                 "[--every S] [--iterations N]\n"
                 "       kes_dvrd_bench login-cost [--runs N]\n"
                 "       kes_dvrd_bench flood [--connections N] [--step N] [--sources N]\n");
    return 2;
}
