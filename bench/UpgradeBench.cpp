// kes_upgrade_bench: a real-time acknowledged upgrade through a kestrune-dvrd process to a
// kestrune-camsim camera on a pseudo-terminal, driven through the real window. It measures
//   - the wall time of the download against the pauses the protocol prescribes for the image
//     (3000 ms after handshake 1, 1000 ms after each block), and against those pauses plus
//     the least the acknowledgement polling costs (one poll step per acknowledged frame,
//     since no reply can be there at the check right after the send);
//   - the CPU time of the kestrune side (this process: UI thread, download worker, the link's
//     I/O thread) during the download, and of the daemon and the simulator for comparison;
//   - the longest gap between the ticks of a 10 ms timer on the UI thread from just before the
//     Download click until the download has ended, i.e. the longest stall of the window's
//     event loop, the click's own handler included;
//   - the download worker's wake-ups per second (returns from its clock's waits).
// With --late-address and --late-trailer the camera answers those two steps that many ms late,
// so that the worker spends seconds waiting for an answer. Each figure is shown for every run
// and as the least, the median and the most of the runs.
// Not a test: it asserts nothing and is built only with -DKES_BUILD_BENCH=ON.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using namespace kes::e2e;

constexpr char kPassword[] = "24680";
constexpr double kPausesMsPerBlock = 1000.0;
constexpr double kPauseAfterHandshakeMs = 3000.0;
// One poll step of each acknowledged frame: handshakes 1 to 3, header, address, trailer.
constexpr double kLeastPollMs = 50 + 100 + 100 + 100 + 300 + 1000;
constexpr int kTickMs = 10;

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// utime + stime of another process, in seconds (0 when it cannot be read).
double ChildCpuSeconds(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
    double uiCpuMs = 0;
    double dvrdCpuMs = 0;
    double camsimCpuMs = 0;
    double longestGapMs = 0;
    double wakeUpsPerSecond = 0;
    bool ok = false;
    std::string status;
};

// Runs the event loop with a timer ticking every 10 ms until done() holds (looked at on each
// tick) or boundMs have passed; returns the longest gap between two ticks, in ms. start runs
// on the loop once the timer ticks, so that its own time counts.
double TickUntil(const std::function<bool()>& done, int boundMs,
                 const std::function<void()>& start = nullptr) {
    double longestGapMs = 0;
    QElapsedTimer sinceTick;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        longestGapMs = std::max(longestGapMs, static_cast<double>(sinceTick.nsecsElapsed()) * 1e-6);
        sinceTick.restart();
        if (done()) loop.quit();
    });
    QTimer::singleShot(boundMs, &loop, &QEventLoop::quit);
    sinceTick.start();
    tick.start();
    if (start) QTimer::singleShot(0, &loop, start);
    loop.exec();
    return longestGapMs;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "kes_upgrade_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 8;
    int runs = 3;
    int lateAddressMs = 0;
    int lateTrailerMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc) {
            blocks = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--late-address") == 0 && i + 1 < argc) {
            lateAddressMs = std::clamp(std::atoi(argv[++i]), 0, 8000);  // within one attempt
        } else if (std::strcmp(argv[i], "--late-trailer") == 0 && i + 1 < argc) {
            lateTrailerMs = std::clamp(std::atoi(argv[++i]), 0, 60000);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--blocks N] [--runs R] [--late-address MS] "
                         "[--late-trailer MS]\n",
                         argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir dir;
    if (!dir.isValid()) return Fail("no temporary folder");
    const std::string folder = dir.path().toStdString();
    std::string error;
    CameraSimulator camsim;
    const std::string camera = "id=1,type=B,form=A,address-delay=" + std::to_string(lateAddressMs) +
                               ",trailer-delay=" + std::to_string(lateTrailerMs);
    if (!camsim.Start({camera}, folder, &error)) return Fail(error);
    DvrDaemon daemon;
    if (!daemon.Start(folder, "admin", kPassword, {{2, camsim.Device(), {}}}, &error))
        return Fail(error);

    Station station(dir.filePath(QStringLiteral("Fw_Path.ini")), kPassword);
    station.Trust(daemon.Port(), daemon.Fingerprint());
    if (!station.Connect(daemon.Port(), 20000)) return Fail("cannot connect to the daemon");
    if (!WaitUntil([&] { return station.Dlg().State().m_CameraType == 1; }, 5000))
        return Fail("the camera's version text did not come");

    const std::string path = folder + "/R2460B_V02.bin";
    const size_t size = static_cast<size_t>(blocks) * 1024;
    if (WriteImage(path, size, 7).empty()) return Fail("cannot write the image");
    station.ChooseFirmware(QString::fromStdString(path));

    // What the ticking timer itself costs: the same loop for a while with nothing to do.
    constexpr int kIdleMs = 3000;
    {
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        QElapsedTimer idle;
        idle.start();
        const double gap = TickUntil([&] { return idle.elapsed() >= kIdleMs; }, kIdleMs + 1000);
        const double cpuMs = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) * 1e3;
        std::printf(
            "idle, the 10 ms timer alone: %.1f ms CPU in %lld ms (%.3f%%), max gap %.1f ms\n\n",
            cpuMs, static_cast<long long>(idle.elapsed()),
            cpuMs / static_cast<double>(idle.elapsed()) * 100, gap);
    }

    // The late answers add their delay to the least a download can take.
    const double pausesMs =
        kPauseAfterHandshakeMs + kPausesMsPerBlock * blocks + lateAddressMs + lateTrailerMs;
    std::printf("acknowledged upgrade of %d blocks (%zu bytes), %d run(s)", blocks, size, runs);
    if (lateAddressMs + lateTrailerMs > 0)
        std::printf(", the camera answers the address %d ms and the trailer %d ms late",
                    lateAddressMs, lateTrailerMs);
    std::printf(
        "\nprescribed pauses%s %.0f ms; with one poll step per acknowledged frame %.0f ms\n\n",
        lateAddressMs + lateTrailerMs > 0 ? " and late answers" : "", pausesMs,
        pausesMs + kLeastPollMs);
    std::printf("%4s %10s %10s %10s %10s %8s %9s %9s %9s %9s %9s\n", "run", "wall ms", "over p.",
                "over p+s", "cpu ms", "cpu %", "ui cpu ms", "dvrd ms", "camsim ms", "max gap",
                "wakes/s");

    std::vector<Run> results;
    for (int r = 0; r < runs; ++r) {
        Run run;
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double ui0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double dvrd0 = ChildCpuSeconds(daemon.Process().Pid());
        const double camsim0 = ChildCpuSeconds(camsim.Process().Pid());

        const uint64_t wakeUps0 = station.Clock().WakeUps();
        QElapsedTimer wall;
        bool clicked = false;
        // Bounded: the download ends within its own time limits long before this. The timer
        // ticks before the click, so that the click's handler is measured too.
        run.longestGapMs =
            TickUntil([&] { return clicked && station.Dlg().State().m_Downloading == 0; },
                      static_cast<int>(pausesMs) + 120000,
                      [&] {
                          wall.start();
                          station.Click(kes::ctl::kDownload);
                          clicked = true;
                      });
        run.wallMs = static_cast<double>(wall.nsecsElapsed()) * 1e-6;
        run.wakeUpsPerSecond =
            static_cast<double>(station.Clock().WakeUps() - wakeUps0) / (run.wallMs * 1e-3);

        run.cpuMs = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) * 1e3;
        run.uiCpuMs = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - ui0) * 1e3;
        run.dvrdCpuMs = (ChildCpuSeconds(daemon.Process().Pid()) - dvrd0) * 1e3;
        run.camsimCpuMs = (ChildCpuSeconds(camsim.Process().Pid()) - camsim0) * 1e3;
        run.status = station.Dlg().State().m_StatusText;
        run.ok = run.status == "Firmware upgrade is complete!";
        results.push_back(run);

        std::printf(
            "%4d %10.1f %9.2f%% %9.2f%% %10.1f %7.3f%% %9.1f %9.1f %9.1f %6.1f ms %9.2f%s\n", r + 1,
            run.wallMs, (run.wallMs - pausesMs) / pausesMs * 100,
            (run.wallMs - pausesMs - kLeastPollMs) / (pausesMs + kLeastPollMs) * 100, run.cpuMs,
            run.cpuMs / run.wallMs * 100, run.uiCpuMs, run.dvrdCpuMs, run.camsimCpuMs,
            run.longestGapMs, run.wakeUpsPerSecond, run.ok ? "" : "  FAILED");
        std::fflush(stdout);
        if (!run.ok) return Fail("the download ended with \"" + run.status + "\"");
    }

    // The spread of the runs: least, median and most of each figure.
    const auto spread = [&](const char* name, const char* unit,
                            const std::function<double(const Run&)>& figure) {
        std::vector<double> v;
        for (const Run& run : results) v.push_back(figure(run));
        std::sort(v.begin(), v.end());
        const double median =
            v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("  %-28s %9.3f %9.3f %9.3f %s\n", name, v.front(), median, v.back(), unit);
    };
    std::printf("\nspread of %d run(s): %28s %9s %9s\n", runs, "least", "median", "most");
    spread("wall over the pauses", "%",
           [&](const Run& r) { return (r.wallMs - pausesMs) / pausesMs * 100; });
    spread("kestrune CPU of wall", "%", [](const Run& r) { return r.cpuMs / r.wallMs * 100; });
    spread("longest UI stall", "ms", [](const Run& r) { return r.longestGapMs; });
    spread("worker wake-ups", "per s", [](const Run& r) { return r.wakeUpsPerSecond; });

    // The camera checked each image's sum before it acknowledged the trailer; count its
    // reports of accepted images.
    const auto acceptedImages = [&] {
        const std::string out = camsim.Process().Text(ChildProcess::Stream::Out);
        size_t count = 0;
        for (size_t at = 0; (at = out.find("accepted=yes", at)) != std::string::npos; ++at) ++count;
        return count;
    };
    WaitUntil([&] { return acceptedImages() == static_cast<size_t>(runs); }, 5000);
    const size_t images = acceptedImages();
    std::printf("images accepted by the camera: %zu of %d\n", images, runs);
    return images == static_cast<size_t>(runs) ? 0 : 1;
}
