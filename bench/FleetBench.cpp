// kes_fleet_bench: kestrune-cli against several kestrune-dvrd processes with simulated cameras,
// in real time. It measures
//   - the wall time of one run that upgrades every DVR's cameras in parallel (an inventory of
//     --dvrs DVRs, two cameras each, --jobs as many) over the wall time of a run that upgrades
//     one DVR's two cameras alone: how close a fleet comes to the time of its slowest bus;
//   - the wall time of a scan of IDs 1 to 255 on a bus with three cameras that answer 90 ms
//     late, as a real camera may (kestrune-camsim on a pseudo-terminal that the DVR bridges),
//     and what it found: every one of them, or the bench stops.
// Each figure is shown per run and as the least, the median and the most of the runs.
// Not a test: it asserts nothing and is built only with -DKES_BUILD_BENCH=ON.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using namespace kes::e2e;

constexpr char kPassword[] = "24680";
constexpr int kRunBoundMs = 600000;

struct Timed {
    double seconds = 0;
    int exitCode = -1;
    std::string out;
    std::string err;
};

Timed RunCli(const QString& folder, const QStringList& arguments) {
    QProcess cli;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", folder);
    env.insert("KESTRUNE_RECORD", folder + "/record.sqlite");
    env.insert("KESTRUNE_PASSWORD", kPassword);
    cli.setProcessEnvironment(env);
    cli.setWorkingDirectory(folder);
    QElapsedTimer clock;
    clock.start();
    cli.start(KES_CLI_PATH, arguments);
    Timed t;
    if (cli.waitForFinished(kRunBoundMs)) t.exitCode = cli.exitCode();
    t.seconds = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
    t.out = cli.readAllStandardOutput().toStdString();
    t.err = cli.readAllStandardError().toStdString();
    return t;
}

void Spread(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s least %8.3f  median %8.3f  most %8.3f\n", what, v.front(), v[v.size() / 2],
                v.back());
}

bool WriteInventory(const std::string& path, const std::vector<std::unique_ptr<DvrDaemon>>& dvrs,
                    size_t count) {
    std::ofstream out(path, std::ios::trunc);
    out << "[defaults]\nport = \"COM2\"\nids = [1, 2]\n";
    for (size_t i = 0; i < count; ++i) {
        out << "\n[[dvr]]\nname = \"site-" << i + 1
            << "\"\naddress = \"127.0.0.1:" << dvrs[i]->Port() << "\"\nfingerprint = \""
            << dvrs[i]->Fingerprint() << "\"\n";
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int dvrCount = 4, blocks = 8, runs = 1;
    bool scanOnly = false, fleetOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dvrs" && i + 1 < argc)
            dvrCount = std::max(1, std::atoi(argv[++i]));
        else if (a == "--blocks" && i + 1 < argc)
            blocks = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--scan-only")
            scanOnly = true;
        else if (a == "--fleet-only")
            fleetOnly = true;
        else {
            std::fprintf(stderr,
                         "usage: kes_fleet_bench [--dvrs N] [--blocks N] [--runs N] "
                         "[--scan-only | --fleet-only]\n");
            return 2;
        }
    }
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::string error;

    if (!scanOnly) {
        std::vector<std::unique_ptr<DvrDaemon>> dvrs;
        for (int i = 0; i < dvrCount; ++i) {
            const std::string sub = folder + "/dvr" + std::to_string(i);
            std::filesystem::create_directories(sub);
            dvrs.push_back(std::make_unique<DvrDaemon>());
            if (!dvrs.back()->Start(sub, "admin", kPassword,
                                    {{2, "", {"id=1,type=B,form=A", "id=2,type=B,form=A"}}},
                                    &error)) {
                std::fprintf(stderr, "kestrune-dvrd %d: %s\n", i, error.c_str());
                return 1;
            }
        }
        if (WriteImage(folder + "/R2460B_V02.bin", static_cast<size_t>(blocks) * 1024, 5).empty() ||
            !WriteInventory(folder + "/one.toml", dvrs, 1) ||
            !WriteInventory(folder + "/all.toml", dvrs, dvrs.size())) {
            std::fprintf(stderr, "cannot write the image or the inventories in %s\n",
                         folder.c_str());
            return 1;
        }
        std::printf("fleet: %d DVRs x 2 cameras, image of %d blocks, --jobs %d\n", dvrCount, blocks,
                    dvrCount);
        std::vector<double> single, fleet, ratio;
        for (int r = 0; r < runs; ++r) {
            const Timed one = RunCli(
                dir.path(), {"--json", "--inventory", "one.toml", "upgrade", "R2460B_V02.bin"});
            const Timed all =
                RunCli(dir.path(), {"--json", "--inventory", "all.toml", "--jobs",
                                    QString::number(dvrCount), "upgrade", "R2460B_V02.bin"});
            if (one.exitCode != 0 || all.exitCode != 0) {
                std::fprintf(stderr, "a run failed (%d, %d):\n%s\n%s\n", one.exitCode, all.exitCode,
                             one.err.c_str(), all.err.c_str());
                return 1;
            }
            single.push_back(one.seconds);
            fleet.push_back(all.seconds);
            ratio.push_back(all.seconds / one.seconds);
            std::printf("run %d: one DVR %.3f s, %d DVRs %.3f s, ratio %.4f\n", r + 1, one.seconds,
                        dvrCount, all.seconds, all.seconds / one.seconds);
        }
        Spread("one DVR, 2 cameras (s)", single);
        Spread("all DVRs in parallel (s)", fleet);
        Spread("ratio", ratio);
    }

    if (!fleetOnly) {
        const std::string sub = folder + "/scan";
        std::filesystem::create_directories(sub);
        // A real camera answers within the 100 ms pause after Read Version, not at once.
        CameraSimulator cameras;
        if (!cameras.Start({"id=7,type=B,form=A,reply-delay=90", "id=100,type=M,reply-delay=90",
                            "id=200,type=D,reply-delay=90"},
                           "", &error)) {
            std::fprintf(stderr, "kestrune-camsim: %s\n", error.c_str());
            return 1;
        }
        DvrDaemon dvr;
        if (!dvr.Start(sub, "admin", kPassword, {{2, cameras.Device(), {}}}, &error)) {
            std::fprintf(stderr, "kestrune-dvrd: %s\n", error.c_str());
            return 1;
        }
        const QString address = QString("127.0.0.1:%1").arg(dvr.Port());
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const Timed scan =
                RunCli(dir.path(), {"--json", "--dvr", address, "--dvr-fingerprint",
                                    QString::fromStdString(dvr.Fingerprint()), "scan"});
            if (scan.exitCode != 0) {
                std::fprintf(stderr, "the scan failed (%d):\n%s\n", scan.exitCode,
                             scan.err.c_str());
                return 1;
            }
            times.push_back(scan.seconds);
            std::printf("scan run %d: 255 IDs in %.3f s; lines:\n", r + 1, scan.seconds);
            int listed = 0;
            for (size_t at = 0, end; (end = scan.err.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                const std::string line = scan.err.substr(at, end - at);
                if (line.rfind("camera ", 0) != 0) continue;
                std::printf("  %s\n", line.c_str());
                ++listed;
            }
            if (listed != 3) {
                std::fprintf(stderr, "the scan listed %d of the 3 cameras:\n%s\n", listed,
                             scan.err.c_str());
                return 1;
            }
        }
        Spread("scan of 255 IDs, 3 cameras at 90 ms (s)", times);
    }
    return 0;
}
