// What a start-up child of kes_startup_bench reports once its window is on screen: one line
// "ready RSS_KB LIBCRYPTO_KB" on standard output, then it ends at once (no teardown measured).
// With KES_STARTUP_MAPS=1 it also lists the files whose pages it holds most of.
#pragma once

#include <QCoreApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kes::bench {

// Resident kilobytes of the whole process (VmRSS), and of the mappings of libcrypto alone.
inline void ReportReady(QWidget& window) {
    window.show();
    while (!window.windowHandle() || !window.windowHandle()->isExposed()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The first paint and whatever start-up posted to the event loop.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    long rss = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    // Resident kilobytes by mapped file ("[anon]" for memory of no file); libcrypto's apart.
    std::map<std::string, long> byFile;
    std::string mapping;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's first line starts with its address range; its fields follow.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
            const size_t slash = line.find('/');
            mapping = slash == std::string::npos ? "[anon]" : line.substr(line.rfind('/') + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            byFile[mapping] += std::stol(line.substr(4));
        }
    }
    long crypto = 0;
    for (const auto& [file, kb] : byFile) {
        if (file.rfind("libcrypto", 0) == 0) crypto += kb;
    }
    // KES_STARTUP_MAPS=1: the files that hold the most, to standard error.
    if (std::getenv("KES_STARTUP_MAPS")) {
        std::vector<std::pair<long, std::string>> sorted;
        for (const auto& [file, kb] : byFile) sorted.emplace_back(kb, file);
        std::sort(sorted.rbegin(), sorted.rend());
        for (size_t i = 0; i < sorted.size() && i < 15; ++i) {
            std::fprintf(stderr, "%8ld kB  %s\n", sorted[i].first, sorted[i].second.c_str());
        }
    }
    std::printf("ready %ld %ld\n", rss, crypto);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace kes::bench
