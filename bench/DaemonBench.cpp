// kes_dvrd_bench: a kestrune-dvrd process under attack, in real time.
//   attack: guessers on --addresses loopback addresses (127.1.x.y), each trying a wrong password
//     and pausing 1 s after every answer, as the attack in the field did. Meanwhile, every
//     --every seconds, the user logs in with the right password from a fresh address and from
//     the address of an earlier login. Shows each login's time, the wrong passwords the daemon
//     looked at per second, and the daemon's CPU and RSS. With --half-done N, also half-done
//     logins from N addresses (127.3.x.y), --per-address connections each: each takes the
//     challenge, never sends a proof and comes back whenever it is dropped. --addresses 0 leaves
//     only those.
//   login-cost: the time of one whole login (TLS, greeting, SCRAM-SHA-256-PLUS) against the
//     daemon for a verifier of 100,000 and of 600,000 iterations.
//   console: the web console under one --attack at a time (idle, trickle, logins, hammer,
//     uploads; see Console below), while every --every seconds a technician logs in to the
//     console from a fresh address, and from an address where a guesser names him with the
//     device cookie of his earlier login. Shows who got in and how fast, the daemon's CPU, RSS
//     and the growth of its log.
//   ports: one daemon with --ports coax channels (CH1 onwards), each a serial line (a
//     pseudo-terminal) with a strict coax camera on its other side, served here; as many
//     kestrune-cli processes upgrade one camera each, all started at once. Shows each client's
//     outcome, the spacing of the blocks as the cameras received them, and the daemon's CPU and
//     peak RSS.
// Not a test: it asserts nothing and is built only with -DKES_BUILD_BENCH=ON.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoginProbe.h"
#include "camsim/CameraBus.h"
#include "dvr/Scram.h"
#include "dvrd/web/Beast.h"
#include "serial/PseudoTerminal.h"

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
    static constexpr const char* kOneSimulatedPort =
        "[[port]]\nnumber = 2\ncameras = [\"id=1,type=B\"]\n";

    // `ports` is the configuration's port map, as TOML; `link` more keys of its [link] table.
    Daemon(const std::string& folder, uint32_t userIterations, uint16_t port,
           const std::string& ports = kOneSimulatedPort, const std::string& link = "")
        : folder_(folder), port_(port) {
        const auto admin = kes::scram::MakeVerifier(kPassword, userIterations);
        const auto other = kes::scram::MakeVerifier("other-password", 4096);
        std::ofstream config(folder + "/dvrd.toml");
        config << "[listen]\naddress = \"127.0.0.1\"\nport = " << port
               << "\n[link]\nmax_clients = 64\n"
               << link << "[users]\nadmin = \"" << kes::scram::FormatVerifier(*admin)
               << "\"\n"
               // Unknown names get the count most users have: the guessers' cheap ones.
               << "u1 = \"" << kes::scram::FormatVerifier(*other) << "\"\nu2 = \""
               << kes::scram::FormatVerifier(*other) << "\"\n"
               << ports;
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
    // User and system CPU seconds so far, apart.
    std::pair<double, double> CpuSplit() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        double user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) user = std::stod(f);
            if (i == 15) system = std::stod(f);
        }
        const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        return {user / tick, system / tick};
    }
    double RssMb() const { return Status("VmRSS:") / 1024.0; }
    // The most the daemon has held at once.
    double PeakRssMb() const { return Status("VmHWM:") / 1024.0; }
    int Threads() const { return static_cast<int>(Status("Threads:")); }
    // The TLS key's fingerprint, from the log's first line.
    std::string Fingerprint() const {
        const std::string marker = "TLS key SHA256:";
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(folder_ + "/dvrd.log");
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(marker);
                if (at == std::string::npos) continue;
                const std::string rest = line.substr(at + marker.size() - 7);
                return rest.substr(0, rest.find_first_of(";, "));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

  private:
    // A number of /proc/PID/status (kB for the sizes).
    double Status(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
        }
        return 0;
    }

    std::string folder_;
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

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// This process's descriptor limit, raised to the hard one.
size_t DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

int Attack(int addresses, int warmup, int seconds, int every, uint32_t iterations, int halfDone,
           int perAddress) {
    // Guessers on more addresses than this process may open descriptors take turns, leaving
    // room for the half-done logins and the user's own: the daemon meets the flood as from
    // more machines (it takes fewer connections a second than that many anyway).
    const size_t limit = DescriptorLimit();
    const size_t reserve = 256 + static_cast<size_t>(halfDone) * static_cast<size_t>(perAddress);
    const size_t maxOpen = limit > reserve + 64 ? limit - reserve : 64;
    const std::string folder = Folder();
    Daemon daemon(folder, iterations, FreePort());
    const uint16_t port = daemon.Port();
    const std::string earlier = "127.0.5.1";
    const auto first = kes::test::LoginOnce(earlier, port, "admin", kPassword);
    std::printf(
        "attack: %d guessing addresses, %d x %d half-done logins, the user's verifier %u "
        "iterations\n",
        addresses, halfDone, perAddress, iterations);
    std::printf("the user's earlier login from %s: %s in %.3f s\n", earlier.c_str(),
                KindName(first.kind), Seconds(first.took));
    std::printf(
        "load average %s; guessers' connections open at once: at most %zu (descriptor limit "
        "%zu)\n",
        LoadAverage().c_str(), std::min(maxOpen, static_cast<size_t>(addresses)), limit);
    const double rss0 = daemon.RssMb();

    std::vector<std::string> list;
    for (int i = 0; i < addresses; ++i)
        list.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    std::vector<std::string> halfList;
    for (int i = 0; i < halfDone; ++i)
        halfList.push_back("127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    const auto attackStart = Steady::now();
    kes::test::Guessers guessers(port, list, "root", 2, 10, maxOpen);
    // One behind the user's earlier address too, trying another name.
    kes::test::Guessers neighbour(port, {earlier}, "operator", 1, 10);
    kes::test::HalfDoneLogins half(port, halfList, perAddress, 1, 10);
    // Until every address has had an answer (its first try, or when to come back), at most
    // --warmup seconds: the window measured then shows the steady rate.
    const auto warmStart = Steady::now();
    while (guessers.Tried() + guessers.Throttled() < static_cast<uint64_t>(addresses) &&
           Steady::now() - warmStart < std::chrono::seconds(warmup)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (halfDone > 0) {
        while (half.Connections() < static_cast<uint64_t>(halfDone * perAddress) &&
               Steady::now() - warmStart < std::chrono::seconds(warmup)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const uint64_t half0 = half.Connections(), challenges0 = half.Challenges();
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
    const double sinceStart = Seconds(Steady::now() - attackStart);
    const uint64_t triedAll = guessers.Tried() + neighbour.Tried();
    const uint64_t halfDoneAll = half.Connections() - half0,
                   challenges = half.Challenges() - challenges0;
    guessers.Stop();
    neighbour.Stop();
    half.Stop();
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
    std::printf(
        "since the attack began: %llu wrong passwords looked at in %.1f s (%.2f per s; the "
        "budget allows %.0f: 10 per s, its first fill and the reserve for new addresses)\n",
        static_cast<unsigned long long>(triedAll), sinceStart,
        static_cast<double>(triedAll) / sinceStart, 10 * sinceStart + 20);
    if (halfDone > 0) {
        std::printf(
            "half-done logins in the window: %llu connections (%.1f per s), %llu given a "
            "challenge\n",
            static_cast<unsigned long long>(halfDoneAll), static_cast<double>(halfDoneAll) / wall,
            static_cast<unsigned long long>(challenges));
    }
    std::printf("daemon: CPU %.1f %% of one core, RSS %.1f MB (%.1f MB before the attack)\n",
                100 * cpu / wall, rss, rss0);
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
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

// One camera on a pseudo-terminal, as kestrune-camsim --pty --strict would serve it, and the
// times at which blocks reached it. A block is a run of bytes without a pause of the camera's
// own block gap; runs shorter than half a block are frames and the trailer, and a frame that
// opens a run (the address frame just before the first block) is not counted as its start.
struct CameraLine {
    static constexpr auto kRunGap = std::chrono::milliseconds(250);
    static constexpr size_t kFrame = 7;
    static constexpr size_t kShortestBlock = 512;

    std::unique_ptr<kes::PseudoTerminal> pty;
    std::unique_ptr<kes::camsim::CameraBus> bus;
    std::vector<Steady::time_point> blocks;
    std::vector<std::string> breaches;
    Steady::time_point lastByte{};
    size_t runBytes = 0;
    std::optional<Steady::time_point> runBlockStart;

    void Heard(Steady::time_point t, size_t n) {
        if (runBytes != 0 && t - lastByte >= kRunGap) EndRun();
        if (!runBlockStart && !(runBytes == 0 && n == kFrame)) runBlockStart = t;
        runBytes += n;
        lastByte = t;
    }
    void EndRun() {
        if (runBytes >= kShortestBlock && runBlockStart) blocks.push_back(*runBlockStart);
        runBytes = 0;
        runBlockStart.reset();
    }
};

// Serves every camera's line on one thread until `stop`.
void ServeCameras(std::vector<CameraLine>& lines, const std::atomic<bool>& stop) {
    std::vector<pollfd> watched;
    for (auto& line : lines) watched.push_back({line.pty->MasterHandle(), POLLIN, 0});
    std::vector<uint8_t> buffer(4096);
    while (!stop) {
        if (poll(watched.data(), watched.size(), 50) <= 0) continue;
        for (size_t i = 0; i < lines.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0) continue;
            const long n = lines[i].pty->Read(buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            lines[i].Heard(Steady::now(), static_cast<size_t>(n));
            lines[i].bus->Receive(buffer.data(), static_cast<size_t>(n));
        }
    }
    for (auto& line : lines) line.EndRun();
}

struct CliRun {
    pid_t pid = -1;
    int exitCode = -1;
    double seconds = 0;
};

// Starts kestrune-cli with its output in `folder`/cli-N.out and .err. Everything the child
// needs is made before the fork: the camera thread runs meanwhile.
pid_t StartCli(const std::string& folder, int n, const std::vector<std::string>& arguments) {
    const std::string out = folder + "/cli-" + std::to_string(n) + ".out";
    const std::string err = folder + "/cli-" + std::to_string(n) + ".err";
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + folder,
                                         "KESTRUNE_RECORD=" + folder + "/record.sqlite",
                                         std::string("KESTRUNE_PASSWORD=") + kPassword};
    for (const char* keep : {"PATH", "HOME", "LANG"}) {
        if (const char* value = std::getenv(keep))
            environment.push_back(keep + ("=" + std::string(value)));
    }
    std::vector<char*> argv{const_cast<char*>("kestrune-cli")};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    execve(KES_CLI_PATH, argv.data(), envp.data());
    _exit(127);
}

void Spread(const char* what, std::vector<double> v, const char* unit) {
    if (v.empty()) {
        std::printf("%s: none\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%s: least %.1f median %.1f most %.1f %s (%zu)\n", what, v.front(), v[v.size() / 2],
                v.back(), unit, v.size());
}

// With `waves` above 1 the clients come again, to the same daemon, once the wave before has
// ended: memory that grows per client shows as RSS that climbs from wave to wave.
int Ports(int ports, int blocks, uint32_t iterations, int pendingPerAddress, int waves) {
    const std::string folder = Folder();
    std::vector<CameraLine> lines(static_cast<size_t>(ports));
    std::ostringstream map;
    for (int i = 0; i < ports; ++i) {
        std::string error;
        CameraLine& line = lines[static_cast<size_t>(i)];
        line.pty = kes::PseudoTerminal::Open(&error);
        if (!line.pty) {
            std::fprintf(stderr, "cannot open a pseudo-terminal: %s\n", error.c_str());
            return 1;
        }
        // A coax camera: asked at ID 1, reads no version text, takes a "P...AF" image's
        // trailer with model code 11 00.
        kes::camsim::CameraConfig camera;
        camera.typeLetter = 0;
        camera.expectedModelCode = std::array<uint8_t, 2>{0x11, 0x00};
        camera.strict = true;
        line.bus = std::make_unique<kes::camsim::CameraBus>(std::vector{camera});
        line.bus->SetTransmit([&line](const uint8_t* data, size_t n) { line.pty->Write(data, n); });
        line.bus->SetBreachSink(
            [&line](uint8_t, const std::string& rule) { line.breaches.push_back(rule); });
        map << "[[port]]\nnumber = " << 11 + i << "\ndevice = \"" << line.pty->SlavePath()
            << "\"\n";
    }
    const std::string image = folder + "/R2460PAF_2.bin";
    {
        std::mt19937 draws(5);
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < blocks * 1024; ++i) out.put(static_cast<char>(draws() & 0xFF));
    }
    // All the clients come from one address, as from one technician's machine.
    Daemon daemon(folder, iterations, FreePort(), map.str(),
                  pendingPerAddress > 0
                      ? "max_pending_per_address = " + std::to_string(pendingPerAddress) + "\n"
                      : "");
    const std::string fingerprint = daemon.Fingerprint();
    std::printf(
        "ports: one kestrune-dvrd, %d coax channels (pseudo-terminals, a strict coax camera on "
        "each), %d kestrune-cli upgrading at once from one address, image of %d blocks, "
        "verifier of %u iterations, link.max_pending_per_address %s\nload average at the "
        "start: %s\n",
        ports, ports, blocks, iterations,
        pendingPerAddress > 0 ? std::to_string(pendingPerAddress).c_str() : "as by default",
        LoadAverage().c_str());
    int failedWaves = 0;
    for (int wave = 1; wave <= waves; ++wave) {
        if (waves > 1) std::printf("\nwave %d of %d\n", wave, waves);
        for (auto& line : lines) {
            line.blocks.clear();
            line.breaches.clear();
        }
        std::atomic<bool> stop{false};
        std::thread cameras([&] { ServeCameras(lines, stop); });
        const double rssBefore = daemon.RssMb();
        const int threadsBefore = daemon.Threads();
        const auto cpu0 = daemon.CpuSplit();
        const auto start = Steady::now();
        std::vector<CliRun> runs(static_cast<size_t>(ports));
        const std::string dvr = "127.0.0.1:" + std::to_string(daemon.Port());
        for (int i = 0; i < ports; ++i) {
            runs[static_cast<size_t>(i)].pid =
                StartCli(folder, i + 1,
                         {"--json", "--dvr", dvr, "--dvr-fingerprint", fingerprint, "--dvr-port",
                          "CoC", "--channel", std::to_string(i + 1), "upgrade", image});
        }
        // The daemon's threads and RSS, sampled every 100 ms while the clients run.
        int threadsMost = threadsBefore;
        double rssMost = rssBefore;
        for (size_t left = runs.size(); left > 0;) {
            for (auto& run : runs) {
                int status = 0;
                if (run.exitCode >= 0 || waitpid(run.pid, &status, WNOHANG) != run.pid) continue;
                run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                run.seconds = Seconds(Steady::now() - start);
                --left;
            }
            threadsMost = std::max(threadsMost, daemon.Threads());
            rssMost = std::max(rssMost, daemon.RssMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const double wall = Seconds(Steady::now() - start);
        const auto cpu1 = daemon.CpuSplit();
        const double peak = daemon.PeakRssMb();
        const double rssAfter = daemon.RssMb();
        stop = true;
        cameras.join();

        std::printf(
            "\nclient  channel  exit   wall s  blocks  accepted  spacing ms least/median/most\n");
        int succeeded = 0;
        std::vector<double> all;
        for (int i = 0; i < ports; ++i) {
            const CameraLine& line = lines[static_cast<size_t>(i)];
            const CliRun& run = runs[static_cast<size_t>(i)];
            const kes::camsim::CameraRecord* record = line.bus->Find(1);
            const bool accepted =
                record != nullptr && !record->images.empty() && record->images.back().accepted &&
                record->images.back().bytes.size() == static_cast<size_t>(blocks) * 1024;
            std::vector<double> gaps;
            for (size_t b = 1; b < line.blocks.size(); ++b)
                gaps.push_back(1000.0 * Seconds(line.blocks[b] - line.blocks[b - 1]));
            all.insert(all.end(), gaps.begin(), gaps.end());
            std::sort(gaps.begin(), gaps.end());
            const bool ok = run.exitCode == 0 && accepted && line.breaches.empty() &&
                            line.blocks.size() == static_cast<size_t>(blocks);
            succeeded += ok;
            std::printf("%6d  CH%-6d %4d %8.2f %7zu %9s  ", i + 1, i + 1, run.exitCode, run.seconds,
                        line.blocks.size(), accepted ? "yes" : "no");
            if (gaps.empty()) {
                std::printf("-\n");
            } else {
                std::printf("%.1f / %.1f / %.1f\n", gaps.front(), gaps[gaps.size() / 2],
                            gaps.back());
            }
            for (const auto& rule : line.breaches)
                std::printf("        camera refused: %s\n", rule.c_str());
            if (run.exitCode != 0) {
                std::printf("        see %s/cli-%d.err\n", folder.c_str(), i + 1);
            }
        }
        std::printf(
            "\n%d of %d clients upgraded their camera (exit 0, image accepted, %d blocks, "
            "no pacing breach)\n",
            succeeded, ports, blocks);
        Spread("block spacing over all cameras", all, "ms");
        const double user = cpu1.first - cpu0.first, system = cpu1.second - cpu0.second;
        std::printf(
            "wall %.2f s (the first start to the last end)\n"
            "daemon: CPU %.2f s (user %.2f + system %.2f) over the run, %.2f %% of one core\n"
            "daemon: RSS %.1f MB before the clients, %.1f MB most seen during, %.1f MB after; peak "
            "(VmHWM) %.1f MB; threads %d before, %d most\n"
            "load average at the end: %s\n",
            wall, user + system, user, system, 100 * (user + system) / wall, rssBefore, rssMost,
            rssAfter, peak, threadsBefore, threadsMost, LoadAverage().c_str());
        failedWaves += succeeded != ports;
    }
    if (failedWaves == 0) std::filesystem::remove_all(folder);
    return failedWaves == 0 ? 0 : 1;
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

// --- the web console -------------------------------------------------------------------------

namespace http = boost::beast::http;
using WebStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct WebAnswer {
    int status = 0;  // 0: no answer (closed, refused, timed out)
    std::string body;
    std::vector<std::string> cookies;  // Set-Cookie, each up to its first ';'
};

std::unique_ptr<WebStream> WebConnect(asio::io_context& io, asio::ssl::context& tls,
                                      const std::string& from, uint16_t port) {
    auto s = std::make_unique<WebStream>(io, tls);
    asio::error_code ec;
    s->next_layer().open(asio::ip::tcp::v4(), ec);
    s->next_layer().bind({asio::ip::make_address(from), 0}, ec);
    s->next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    s->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return nullptr;
    return s;
}

// One request on a connection of its own.
WebAnswer WebCall(uint16_t port, const std::string& from, const std::string& method,
                  const std::string& target, const std::string& body, const std::string& cookie,
                  const std::string& csrf = {}) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    WebAnswer a;
    auto s = WebConnect(io, tls, from, port);
    if (!s) return a;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    const std::string host = "127.0.0.1:" + std::to_string(port);
    req.set(http::field::host, host);
    req.set(http::field::origin, "https://" + host);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!csrf.empty()) req.set("X-CSRF-Token", csrf);
    req.body() = body;
    req.prepare_payload();
    asio::error_code ec;
    http::write(*s, req, ec);
    if (ec) return a;
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(*s, buffer, res, ec);
    if (ec) return a;
    a.status = static_cast<int>(res.result_int());
    a.body = res.body();
    const auto [first, last] = res.equal_range(http::field::set_cookie);
    for (auto f = first; f != last; ++f) {
        const std::string v(f->value());
        a.cookies.push_back(v.substr(0, v.find(';')));
    }
    return a;
}

std::string JsonString(const std::string& body, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = body.find(marker);
    if (at == std::string::npos) return {};
    const size_t end = body.find('"', at + marker.size());
    return body.substr(at + marker.size(), end - at - marker.size());
}

// The page's login. The answer of its last step; *session and *device the cookies it set.
WebAnswer WebLogin(uint16_t port, const std::string& from, const std::string& password,
                   uint32_t minIterations, const std::string& deviceCookie = {},
                   std::string* session = nullptr, std::string* device = nullptr,
                   std::string* csrf = nullptr) {
    kes::scram::Client client("admin", password, "", std::nullopt, minIterations);
    const WebAnswer start =
        WebCall(port, from, "POST", "/api/login/start",
                "{\"message\":\"" + client.FirstMessage() + "\"}", deviceCookie);
    if (start.status != 200) return start;
    const kes::scram::Step final = client.Final(JsonString(start.body, "message"));
    const WebAnswer finish = WebCall(
        port, from, "POST", "/api/login/finish",
        "{\"id\":\"" + JsonString(start.body, "id") + "\",\"message\":\"" + final.message + "\"}",
        deviceCookie);
    for (const auto& c : finish.cookies) {
        if (session && c.starts_with("kes_session=")) *session = c;
        if (device && c.starts_with("kes_device=")) *device = c;
    }
    if (csrf) *csrf = JsonString(finish.body, "csrf");
    return finish;
}

uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// The console under one attack (--attack):
//   idle:    --count TLS connections from --addresses addresses that stay idle, reconnecting
//            whenever closed;
//   trickle: the same, each sending one byte of a request head every 10 s;
//   logins:  login starts, never finished, from rotating addresses, as fast as they go;
//   hammer:  4 addresses running wrong-password logins without pause;
//   uploads: one session uploading --count images of 16 MiB at once, again as each ends.
// Meanwhile a guesser at the technician's earlier address names his user all along.
int Console(const std::string& attack, int count, int addresses, int seconds, int every,
            uint32_t iterations) {
    const std::string folder = Folder();
    const uint16_t webPort = FreePort();
    Daemon daemon(folder, iterations, FreePort(),
                  "[web]\nenabled = true\nport = " + std::to_string(webPort) + "\n" +
                      Daemon::kOneSimulatedPort);
    for (int i = 0;
         i < 100 && WebCall(webPort, "127.0.0.1", "GET", "/api/info", "", "").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const uint32_t minIterations = std::min(iterations, kes::scram::kMinIterations);
    // The technician's earlier login gives his browser its device cookie.
    const std::string earlier = "127.0.5.1";
    std::string device;
    const WebAnswer first =
        WebLogin(webPort, earlier, kPassword, minIterations, {}, nullptr, &device);
    std::printf(
        "console: attack %s, %d at once from %d address(es); the user's verifier %u "
        "iterations\nthe user's earlier login from %s: %d, device cookie %s\n",
        attack.c_str(), count, addresses, iterations, earlier.c_str(), first.status,
        device.empty() ? "missing" : "kept");

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> attempts{0}, answers{0};
    std::vector<std::thread> threads;
    const auto from = [](int i) {
        return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    };
    // A guesser behind the technician's address, naming him.
    threads.emplace_back([&] {
        while (!stop) {
            WebLogin(webPort, earlier, "wrong", minIterations);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    if (attack == "idle" || attack == "trickle") {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, address = from(i % std::max(1, addresses))] {
                const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
                while (!stop) {
                    asio::io_context io;
                    asio::ssl::context tls(asio::ssl::context::tls_client);
                    tls.set_verify_mode(asio::ssl::verify_none);
                    ++attempts;
                    auto s = WebConnect(io, tls, address, webPort);
                    if (!s) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        continue;
                    }
                    asio::error_code ec;
                    for (size_t at = 0; !stop && !ec; ++at) {
                        if (attack == "trickle") {
                            asio::write(*s, asio::buffer(&head[at % head.size()], 1), ec);
                        }
                        // Closed by the daemon: a read ends at once; else it waits the 10 s.
                        s->next_layer().non_blocking(false);
                        pollfd p{s->next_layer().native_handle(), POLLIN, 0};
                        if (poll(&p, 1, 10000) > 0) break;
                    }
                }
            });
        }
    } else if (attack == "logins") {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; !stop; i += 2) {
                    kes::scram::Client c("admin", "x", "", std::nullopt, minIterations);
                    ++attempts;
                    if (WebCall(webPort, from(i % 60000), "POST", "/api/login/start",
                                "{\"message\":\"" + c.FirstMessage() + "\"}", "")
                            .status == 200) {
                        ++answers;
                    }
                }
            });
        }
    } else if (attack == "hammer") {
        for (int a = 0; a < 4; ++a) {
            threads.emplace_back([&, a] {
                while (!stop) {
                    ++attempts;
                    WebLogin(webPort, "127.1.9." + std::to_string(a + 1), "wrong", minIterations);
                }
            });
        }
    } else if (attack == "uploads") {
        std::string session, csrf;
        WebLogin(webPort, "127.0.7.1", kPassword, minIterations, {}, &session, nullptr, &csrf);
        const std::string image(16 * 1024 * 1024 - 1, '\x5a');
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, session, csrf] {
                while (!stop) {
                    ++attempts;
                    // A loader flag the name lacks: refused after the body, nothing started.
                    const WebAnswer a = WebCall(
                        webPort, "127.0.7.1", "POST",
                        "/api/ports/2/cameras/1/upgrade?name=R2460B_V02.bin&model=rev2&loader=1",
                        image, session, csrf);
                    if (a.status == 422) ++answers;
                    if (a.status == 503) std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
        }
    } else {
        std::fprintf(stderr, "unknown attack %s\n", attack.c_str());
        stop = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the attack takes its places

    const std::string log = folder + "/dvrd.log";
    const uintmax_t log0 = FileSize(log);
    const double cpu0 = daemon.CpuSeconds(), rss0 = daemon.RssMb();
    const auto start = Steady::now();
    int n = 0, freshOk = 0, deviceOk = 0, tries = 0;
    std::vector<double> freshTook, deviceTook;
    std::printf("\n  t s   technician from            answer  seconds\n");
    while (!stop && Steady::now() - start < std::chrono::seconds(seconds)) {
        ++tries;
        const std::string fresh = "127.2.0." + std::to_string(++n);
        for (const bool withDevice : {false, true}) {
            const auto t0 = Steady::now();
            const WebAnswer a = WebLogin(webPort, withDevice ? earlier : fresh, kPassword,
                                         minIterations, withDevice ? device : std::string());
            const double took = Seconds(Steady::now() - t0);
            (withDevice ? deviceTook : freshTook).push_back(took);
            (withDevice ? deviceOk : freshOk) += a.status == 200;
            std::printf(
                "%5.1f   %-26s %6d %8.3f\n", Seconds(Steady::now() - start),
                withDevice ? (earlier + " (device cookie)").c_str() : (fresh + " (fresh)").c_str(),
                a.status, took);
        }
        std::this_thread::sleep_for(std::chrono::seconds(every));
    }
    const double wall = Seconds(Steady::now() - start);
    const double cpu = daemon.CpuSeconds() - cpu0;
    const double rss = daemon.RssMb(), peak = daemon.PeakRssMb();
    const uintmax_t grown = FileSize(log) - log0;
    stop = true;
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::sort(freshTook.begin(), freshTook.end());
    std::sort(deviceTook.begin(), deviceTook.end());
    std::printf("\nover %.1f s: the attack made %llu tries (%llu answered as it wished)\n", wall,
                static_cast<unsigned long long>(attempts.load()),
                static_cast<unsigned long long>(answers.load()));
    if (tries > 0) {
        std::printf("technician from a fresh address: %d of %d in, seconds median %.3f most %.3f\n",
                    freshOk, tries, freshTook[freshTook.size() / 2], freshTook.back());
        std::printf(
            "technician with his device cookie: %d of %d in, seconds median %.3f most "
            "%.3f\n",
            deviceOk, tries, deviceTook[deviceTook.size() / 2], deviceTook.back());
    }
    std::printf(
        "daemon: CPU %.1f %% of one core, RSS %.1f MB (%.1f MB before, peak %.1f MB, "
        "%.1f MB after the attack), log +%.1f KB (%.1f KB per minute)\n",
        100 * cpu / wall, rss, rss0, peak, daemon.RssMb(), static_cast<double>(grown) / 1024,
        static_cast<double>(grown) / 1024 / wall * 60);
    std::filesystem::remove_all(folder);
    return 0;
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    int addresses = 100, warmup = 15, seconds = 20, every = 2, runs = 5;
    int connections = 100000, step = 10000, sources = 20000, ports = 16, blocks = 12;
    int pendingPerAddress = 0;  // the daemon's default
    int waves = 1;
    int halfDone = 0, perAddress = 1, count = 32;
    std::string attack = "idle";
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
        if (key == "--ports") ports = std::clamp(value, 1, 16);
        if (key == "--blocks") blocks = std::max(2, value);
        if (key == "--pending-per-address") pendingPerAddress = std::max(1, value);
        if (key == "--waves") waves = std::max(1, value);
        if (key == "--half-done") halfDone = std::max(0, value);
        if (key == "--per-address") perAddress = std::max(1, value);
        if (key == "--count") count = std::max(1, value);
        if (key == "--attack") attack = argv[i + 1];
    }
    if (mode == "attack")
        return Attack(addresses, warmup, seconds, every, iterations, halfDone, perAddress);
    if (mode == "login-cost") return LoginCost(runs);
    if (mode == "console") {
        return Console(attack, count, addresses, seconds, every, iterations);
    }
    if (mode == "flood") return Flood(connections, step, sources);
    if (mode == "ports") return Ports(ports, blocks, iterations, pendingPerAddress, waves);
    std::fprintf(stderr,
                 "usage: kes_dvrd_bench attack [--addresses N] [--warmup S] [--seconds S] "
                 "[--every S] [--iterations N] [--half-done N] [--per-address N]\n"
                 "       kes_dvrd_bench login-cost [--runs N]\n"
                 "       kes_dvrd_bench console [--attack idle|trickle|logins|hammer|uploads] "
                 "[--count N] [--addresses N] [--seconds S] [--every S] [--iterations N]\n"
                 "       kes_dvrd_bench flood [--connections N] [--step N] [--sources N]\n"
                 "       kes_dvrd_bench ports [--ports N] [--blocks N] [--iterations N] "
                 "[--pending-per-address N] [--waves N]\n");
    return 2;
}
