// The console's upgrades: each runs the program's own download on a worker thread of its own
// (the download engine waits on its clock as it does for the window), through a port the
// console holds until it ends, whether or not a browser follows it. The last upgrade of each
// port stays to be shown when the technician comes back.
//
// Threads: called on the daemon's I/O thread. A worker reaches the I/O thread only by posting
// to it; the I/O thread joins a worker once it has ended, and Stop() ends and joins them all.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "camera/FirmwareImage.h"
#include "core/Asio.h"
#include "dvrd/web/CameraLine.h"
#include "dvrd/web/ConsoleRecord.h"

namespace kes::dvrd::web {

struct UpgradeView {
    int32_t port = 0;
    int camera = 0;
    std::string name;
    std::string user;
    bool running = true;
    uint32_t block = 0;
    uint32_t blocks = 0;
    uint64_t secondsLeft = 0;
    uint64_t expectedSeconds = 0;
    std::optional<bool> ok;  // once ended
    std::string text;
    uint64_t changes = 0;  // counts every change, for those who follow it
    // Cut short: the daemon stopped (or went) before the download ended.
    bool cutShort = false;
    int64_t startedMs = 0;  // UTC, ms since 1970; 0 when not known
    int64_t endedMs = 0;
    // What to do about the camera, when it is left inside its download.
    std::string advice;
};

// {"port": 2, "camera": 1, ..., "text": "..."} as the API gives it.
std::string UpgradeJson(const UpgradeView& view);

class UpgradeBoard {
  public:
    // give: hands the port back once an upgrade has ended.
    UpgradeBoard(asio::io_context& io, std::function<void(int32_t port)> give);
    ~UpgradeBoard();
    UpgradeBoard(const UpgradeBoard&) = delete;
    UpgradeBoard& operator=(const UpgradeBoard&) = delete;

    // Starts the download of an image the caller has checked, on a line whose session holds
    // the camera's ID, type and the file check's outcome (BeginDownload done). The port stays
    // held until it ends.
    UpgradeView Start(int32_t port, uint8_t camera, std::shared_ptr<CameraLine> line,
                      FirmwareImage image, const std::string& user);

    // Where upgrades are written and logged; the record's past upgrades become each port's
    // history. Before the first Start.
    void SetRecord(ConsoleRecord record, std::function<void(const std::string&)> log);

    // The port's last upgrade: since the daemon started, else the last in its record.
    std::optional<UpgradeView> Last(int32_t port) const;
    // The port's upgrades that the console keeps to show (the record's latest and those since
    // the daemon started), newest first.
    std::vector<UpgradeView> History(int32_t port) const;
    // Returns once the port's upgrade has changed beyond `changes`, or at Stop().
    asio::awaitable<void> WaitForChange(int32_t port, uint64_t changes);

    // Ends every running upgrade (as the window's closing does) and joins its worker.
    void Stop();

    struct Run;

  private:
    void Finish(const std::shared_ptr<Run>& run);

    asio::io_context& io_;
    std::function<void(int32_t)> give_;
    std::map<int32_t, std::shared_ptr<Run>> runs_;     // the last of each port
    std::map<int32_t, std::deque<UpgradeView>> past_;  // ended ones, oldest first
    ConsoleRecord record_;
    std::function<void(const std::string&)> log_;
    bool stopped_ = false;
    // Handlers a worker posted find the board gone once this is.
    std::shared_ptr<int> alive_;
};

}  // namespace kes::dvrd::web
