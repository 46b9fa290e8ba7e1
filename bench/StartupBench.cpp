// Start-up of the window against a bare Qt dialog: each run starts kes_startup_window (kestrune's
// own start-up) and kes_bare_dialog (a QDialog with one label) one after the other, and takes
// the time from the start of the process until its window is exposed, and the memory it then
// holds (VmRSS; libcrypto's share of it apart). Not a test: nothing is asserted.
//
//   kes_startup_bench [--runs N]      (default 10; QT_QPA_PLATFORM defaults to offscreen)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double ms = 0;
    double rssMb = 0;
    double cryptoMb = 0;
};

// Runs one child and reads its "ready" line; false when it did not report.
bool RunChild(const std::string& program, Sample* out) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char* argv[] = {path.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.data(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    std::string text;
    char buffer[256];
    for (ssize_t n; text.find('\n') == std::string::npos &&
                    (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    const auto ready = std::chrono::steady_clock::now();
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long rss = 0;
    long crypto = 0;
    if (std::sscanf(text.c_str(), "ready %ld %ld", &rss, &crypto) != 2) return false;
    out->ms = std::chrono::duration<double, std::milli>(ready - start).count();
    out->rssMb = static_cast<double>(rss) / 1000.0;
    out->cryptoMb = static_cast<double>(crypto) / 1000.0;
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: kes_startup_bench [--runs N]\n");
            return 2;
        }
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The children live next to this program.
    std::string folder = argv[0];
    folder = folder.find('/') == std::string::npos ? "." : folder.substr(0, folder.rfind('/'));
    const std::string window = folder + "/kes_startup_window";
    const std::string bare = folder + "/kes_bare_dialog";

    std::vector<Sample> windowRuns;
    std::vector<Sample> bareRuns;
    std::printf("start-up to an exposed window, %d run(s) each, alternating\n\n", runs);
    std::printf(
        " run   window ms  window MB  libcrypto MB    bare ms    bare MB  time x  memory x\n");
    for (int run = 1; run <= runs; ++run) {
        Sample w;
        Sample b;
        if (!RunChild(window, &w) || !RunChild(bare, &b)) {
            std::fprintf(stderr, "kes_startup_bench: a child did not report (%s, %s)\n",
                         window.c_str(), bare.c_str());
            return 1;
        }
        windowRuns.push_back(w);
        bareRuns.push_back(b);
        std::printf("%4d %11.1f %10.1f %13.2f %10.1f %10.1f %7.2f %9.2f\n", run, w.ms, w.rssMb,
                    w.cryptoMb, b.ms, b.rssMb, w.ms / b.ms, w.rssMb / b.rssMb);
    }
    const auto column = [](const std::vector<Sample>& samples, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : samples) values.push_back(s.*field);
        return Median(values);
    };
    const double wMs = column(windowRuns, &Sample::ms);
    const double bMs = column(bareRuns, &Sample::ms);
    const double wMb = column(windowRuns, &Sample::rssMb);
    const double bMb = column(bareRuns, &Sample::rssMb);
    std::printf(
        "\nmedians: window %.1f ms, %.1f MB (libcrypto %.2f MB); bare dialog %.1f ms, "
        "%.1f MB\n",
        wMs, wMb, column(windowRuns, &Sample::cryptoMb), bMs, bMb);
    std::printf("window over bare dialog: time %.2fx, memory %.2fx\n", wMs / bMs, wMb / bMb);
    return 0;
}
