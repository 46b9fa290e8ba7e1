/*
 * Runs camera firmware downloads on worker threads and keeps, for each port, a view of the
 * progress that others can read or wait on. Start fills a Run and launches DownloadThread with two
 * adapters: one posts the engine's writes to the I/O thread and counts blocks, the other turns
 * status texts and remaining time into view changes. Progress bumps a counter and posts a wake for
 * the coroutines in WaitForChange. When the engine returns, the worker records the outcome and
 * posts Finish, which joins it, closes the line, gives the port back and files the view in the
 * history. Stop forces that same ending early.
 */
#include "dvrd/web/Upgrades.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "core/BusLink.h"
#include "core/Clock.h"
#include "core/WorkerWindow.h"
#include "dvr/SerialPortCtrl.h"
#include "dvrd/web/WebApi.h"
#include "record/Schema.h"

namespace kes::dvrd::web {

// One upgrade, shared by the board, its worker, the adapters and any follower, so it outlives its
// place in runs_. After the worker starts, view is touched only under viewMutex; recorder and
// ticket are set before that and then only read.
struct UpgradeBoard::Run {
    int32_t port = 0;
    std::shared_ptr<CameraLine> line;
    FirmwareImage image;
    RealClock clock;
    std::thread worker;
    mutable std::mutex viewMutex;
    UpgradeView view;
    // I/O thread only.
    std::set<asio::steady_timer*> listeners;
    // Finish is reached both from the worker's posted end and from Stop(); this flag makes the
    // second call do nothing.
    bool finished = false;
    // Its row in the daemon's record (recorder null: none).
    record::Recorder* recorder = nullptr;
    record::Recorder::Ticket ticket = 0;

    UpgradeView View() const {
        std::lock_guard lock(viewMutex);
        return view;
    }
    // The callback runs with viewMutex held, so it must not call View() or Change() on the same
    // run: the mutex is not recursive. The counter goes up under the same lock, so a copy's number
    // always belongs to its contents.
    template <typename F>
    void Change(F&& change) {
        std::lock_guard lock(viewMutex);
        change(view);
        ++view.changes;
    }
    void WakeListeners() {
        // Walks a copy, so the loop does not depend on the set staying as it is while listeners
        // remove themselves.
        for (asio::steady_timer* t : std::set(listeners)) t->cancel();
    }
};

namespace {

bool SameView(const UpgradeView& a, const UpgradeView& b) {
    return a.block == b.block && a.secondsLeft == b.secondsLeft && a.text == b.text &&
           a.running == b.running;
}

// The bus as the download engine sees it: each write is handed to the I/O thread, which owns
// the port. The blocks of the image are counted as they go, for the progress.
class ConsoleBusLink final : public BusLink {
  public:
    ConsoleBusLink(asio::io_context& io, std::shared_ptr<UpgradeBoard::Run> run,
                   std::function<void()> changed)
        : io_(io), run_(std::move(run)), changed_(std::move(changed)) {}

    // Returns 0 once the write is queued, not once it is on the wire; -1 means nothing was queued.
    // The bytes are copied because the caller's buffer need not outlive this call, and the handler
    // holds the line itself.
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        if (data == nullptr || length == 0 || length > kBlockSize) return -1;
        const uint8_t status = run_->line->state.m_DvrStatus.load();
        if (status == dvrstatus::kSerialPortClosed || status == dvrstatus::kDisconnected) return -1;
        CountBlock(data, length);
        std::vector<uint8_t> bytes(data, data + length);
        asio::post(io_, [line = run_->line, bytes = std::move(bytes)]() mutable {
            line->SendBytes(std::move(bytes));
        });
        return 0;
    }

  private:
    // After the address frame come the image's blocks, one write each.
    void CountBlock(const uint8_t* data, uint32_t length) {
        // Counting is armed by the 7-byte address frame and stops after the last block. With 3
        // blocks, the three writes after that frame count 1, 2, 3, and what follows is ignored
        // until another address frame starts again from 0. While armed, any write counts as a
        // block, whatever its content.
        if (!inBlocks_) {
            if (length == 7 && data[0] == kFrameSync && data[2] == cmd::kAddress) {
                inBlocks_ = true;
                sent_ = 0;
            }
            return;
        }
        ++sent_;
        // Read before Change(), which holds the lock that View() needs.
        const uint32_t blocks = run_->View().blocks;
        if (sent_ >= blocks) inBlocks_ = false;
        run_->Change([&](UpgradeView& v) { v.block = std::min(sent_, v.blocks); });
        if (run_->recorder) run_->recorder->Progress(run_->ticket, sent_);
        changed_();
    }

    asio::io_context& io_;
    std::shared_ptr<UpgradeBoard::Run> run_;
    std::function<void()> changed_;
    bool inBlocks_ = false;
    uint32_t sent_ = 0;
};

// The window of a download run in the daemon: the session's texts under the line's lock,
// the progress into the upgrade's view, the message boxes kept.
class ConsoleWorkerWindow final : public WorkerWindow {
  public:
    ConsoleWorkerWindow(std::shared_ptr<UpgradeBoard::Run> run, std::function<void()> changed)
        : run_(std::move(run)), changed_(std::move(changed)) {}

    void UpdateControls(bool) override {}
    void EnableControl(int, bool) override {}
    void SetProgress(int) override {}
    // Runs fn at once on the calling thread, under the line's lock. The text is copied out and the
    // view updated only after that lock is released, so the line's lock and the view's are not
    // held together.
    void RunOnUi(const std::function<void()>& fn) override {
        std::string text;
        {
            auto lock = run_->line->Locked();
            fn();
            text = run_->line->state.m_StatusText;
        }
        Update([&](UpgradeView& v) {
            if (!text.empty()) v.text = text;
        });
    }
    void ReportProgress(int, uint64_t msLeft) override {
        // Rounded up, so 1 ms still shows as 1 second and 0 is reached only at the end: 1000 gives
        // 1, 1001 gives 2.
        Update([&](UpgradeView& v) { v.secondsLeft = (msLeft + 999) / 1000; });
    }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }

    std::vector<std::string> messages;

  private:
    // Tries the change on a copy first; when nothing shown differs, the counter stays and no
    // follower is woken. Only text and secondsLeft are written back, so a callback that set
    // another field would lose it.
    template <typename F>
    void Update(F&& change) {
        const UpgradeView before = run_->View();
        UpgradeView after = before;
        change(after);
        if (SameView(before, after)) return;
        run_->Change([&](UpgradeView& v) {
            v.text = after.text;
            v.secondsLeft = after.secondsLeft;
        });
        changed_();
    }

    std::shared_ptr<UpgradeBoard::Run> run_;
    std::function<void()> changed_;
};

}  // namespace

// Times of 0 and an ok not yet known become null. A running upgrade is reported as running before
// cutShort is looked at. Invalid UTF-8, possible in a file name, is replaced instead of throwing.
std::string UpgradeJson(const UpgradeView& v) {
    const auto time = [](int64_t ms) {
        return ms == 0 ? nlohmann::json(nullptr) : nlohmann::json(record::UtcText(ms));
    };
    const nlohmann::json value{
        {"port", v.port},
        {"camera", v.camera},
        {"name", v.name},
        {"user", v.user},
        {"state", v.running    ? "running"
                  : v.cutShort ? "cut short"
                               : "ended"},
        {"started", time(v.startedMs)},
        {"ended", time(v.endedMs)},
        {"advice", v.advice},
        {"block", v.block},
        {"blocks", v.blocks},
        {"secondsLeft", v.secondsLeft},
        {"expectedSeconds", v.expectedSeconds},
        {"ok", v.ok ? nlohmann::json(*v.ok) : nlohmann::json(nullptr)},
        {"text", v.text},
    };
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

UpgradeBoard::UpgradeBoard(asio::io_context& io, std::function<void(int32_t)> give)
    : io_(io), give_(std::move(give)), alive_(std::make_shared<int>(0)) {}

// Workers hold a pointer to the board, so they must be joined before its members go.
UpgradeBoard::~UpgradeBoard() { Stop(); }

namespace {

std::string UpgradeLine(const UpgradeView& v) {
    return "web console (" + v.user + "): upgrade of camera " + std::to_string(v.camera) + " on " +
           PortName(v.port) + " with " + v.name;
}

}  // namespace

void UpgradeBoard::SetRecord(ConsoleRecord record, std::function<void(const std::string&)> log) {
    record_ = std::move(record);
    log_ = std::move(log);
    std::map<std::string, int32_t> ports;
    // PortName is inverted by trying every number from 1 to 26, which covers COM1 to COM10 and CH1
    // to CH16. A row under another name is skipped.
    for (int32_t n = 1; n <= 26; ++n) ports[PortName(n)] = n;
    for (const record::UpgradeRow& row : record_.past) {
        // The console's own upgrades, as it shows them while the daemon runs.
        const auto port = ports.find(row.place.port);
        if (port == ports.end() || row.via != record::kViaConsole) continue;
        UpgradeView v;
        v.port = port->second;
        v.camera = row.place.rs485Id;
        v.name = row.imageName;
        v.user = row.who;
        v.running = row.state == record::kUpgradeRunning;
        v.cutShort = row.state == record::kUpgradeCutShort;
        v.block = row.block;
        v.blocks = row.blocks;
        v.ok = row.ok;
        v.text = row.outcome;
        v.startedMs = row.startMs;
        v.endedMs = row.endMs;
        if (v.cutShort) v.advice = kCutShortAdvice;
        // Rows are appended in the order given, so they must come oldest first: Last() takes the
        // back as the newest and the front is dropped beyond kPortHistory.
        auto& list = past_[v.port];
        list.push_back(std::move(v));
        if (list.size() > kPortHistory) list.pop_front();
    }
    record_.past.clear();
}

// The port's earlier run must be finished by now: runs_ keeps one run per port, and Stop() ends
// only those it finds there. The returned view is a copy and may already show the worker's first
// progress.
UpgradeView UpgradeBoard::Start(int32_t port, uint8_t camera, std::shared_ptr<CameraLine> line,
                                FirmwareImage image, const std::string& user) {
    auto run = std::make_shared<Run>();
    run->port = port;
    run->line = std::move(line);
    run->image = std::move(image);
    const uint64_t size = run->image.bytes.size();
    const bool blind = run->line->state.m_BlindMode.load() != 0;
    const uint64_t expectedMs = ExpectedDownloadMs({size}, blind);
    run->view.port = port;
    run->view.camera = camera;
    run->view.name = FileNameOf(run->image.path);
    run->view.user = user;
    // Rounded up, as a last partial block is a write too: 2 * kBlockSize + 1 bytes make 3 blocks.
    run->view.blocks = static_cast<uint32_t>((size + kBlockSize - 1) / kBlockSize);
    run->view.expectedSeconds = (expectedMs + 999) / 1000;
    run->view.secondsLeft = run->view.expectedSeconds;
    run->view.text = kReadyText;
    run->view.startedMs = record::NowUtcMs();
    runs_[port] = run;
    // The row is begun before the worker starts, because the worker uses recorder and ticket
    // without a lock.
    if (record_.recorder) {
        record::UpgradeStart row;
        row.place = {record_.fingerprint, "", PortName(port), 0, camera};
        row.imageName = run->view.name;
        row.imageSha256 = run->image.checksum.sha256;
        row.imageSize = size;
        // The session counts revisions from 0, the record from 1: m_ModelRev 1 is written as "2".
        row.revision = std::to_string(run->line->state.m_ModelRev.load() + 1);
        row.loader = run->line->state.m_LoaderUpgrade.load() != 0;
        row.who = user;
        row.via = record::kViaConsole;
        row.startMs = run->view.startedMs;
        row.blocks = run->view.blocks;
        run->recorder = record_.recorder;
        run->ticket = record_.recorder->BeginUpgrade(std::move(row));
    }
    if (log_) {
        log_(UpgradeLine(run->view) + " started (" + std::to_string(run->view.blocks) +
             " blocks, SHA-256 " + run->image.checksum.sha256 + ")");
    }

    // A worker's news reaches the followers on the I/O thread.
    std::weak_ptr<Run> weak = run;
    // Holds the run weakly, so a wake still queued does not keep an old run alive.
    auto changed = [this, weak] {
        asio::post(io_, [weak] {
            if (auto r = weak.lock()) r->WakeListeners();
        });
    };
    std::weak_ptr<int> alive = alive_;
    run->worker = std::thread([this, run, changed, alive] {
        ConsoleBusLink link(io_, run, changed);
        ConsoleWorkerWindow window(run, changed);
        DownloadInputs inputs;
        inputs.firmware = &run->image;
        const DownloadReport report =
            DownloadThread(run->line->state, link, run->clock, window, inputs);
        std::string status;
        {
            auto lock = run->line->Locked();
            status = run->line->state.m_StatusText;
        }
        // Success is judged by the session's final status text, not by a return code; a refused
        // checksum overrides it.
        const bool ok = (status == kUpgradeCompleteText || status == kTransferCompleteText) &&
                        !report.checksumRefused;
        // Stopped with the daemon: the camera is left inside its download, as after a cut.
        const bool cutShort = !ok && run->line->state.m_ShuttingDown.load();
        // Copied inside the lock, so the record gets the same block, text and end time as the
        // view.
        UpgradeView ended;
        run->Change([&](UpgradeView& v) {
            v.ok = ok;
            v.text = status;
            if (ok) {
                v.block = v.blocks;
                v.secondsLeft = 0;
            }
            if (cutShort) {
                v.cutShort = true;
                v.text = record::CutShortText(v.block, v.blocks) + " (the DVR's daemon stopped)";
            }
            // A failure before the first block gets no advice; once a block has gone out, or the
            // daemon stopped, it does.
            if (cutShort || (!ok && v.block != 0)) v.advice = kCutShortAdvice;
            v.endedMs = record::NowUtcMs();
            ended = v;
        });
        if (run->recorder) {
            record::UpgradeEnd end;
            end.endMs = ended.endedMs;
            end.block = ended.block;
            end.ok = ok;
            end.outcome = ended.text;
            end.cutShort = cutShort;
            run->recorder->EndUpgrade(run->ticket, std::move(end));
        }
        // The port is given back and the worker joined on the I/O thread.
        asio::post(io_, [this, run, alive] {
            if (alive.lock()) Finish(run);
        });
    });
    return run->View();
}

// The join comes first: after it nobody writes through the line, which can then be closed, and
// only a closed line's port is given back. From the worker's posted end the join is short, as
// posting was its last act; from Stop() it waits for the download to leave.
void UpgradeBoard::Finish(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    run->finished = true;
    if (run->worker.joinable()) run->worker.join();
    run->line->Close();
    give_(run->port);
    run->Change([](UpgradeView& v) {
        v.running = false;
        if (!v.ok) v.ok = false;
    });
    const UpgradeView view = run->View();
    if (log_) log_(UpgradeLine(view) + " ended: " + view.text);
    auto& list = past_[run->port];
    list.push_back(view);
    if (list.size() > kPortHistory) list.pop_front();
    run->WakeListeners();
}

std::optional<UpgradeView> UpgradeBoard::Last(int32_t port) const {
    const auto it = runs_.find(port);
    if (it != runs_.end()) return it->second->View();
    const auto past = past_.find(port);
    if (past == past_.end() || past->second.empty()) return std::nullopt;
    return past->second.back();
}

std::vector<UpgradeView> UpgradeBoard::History(int32_t port) const {
    std::vector<UpgradeView> list;
    const auto it = runs_.find(port);
    // A finished run already stands in past_, so adding it here as well would show it twice.
    if (it != runs_.end() && !it->second->finished) list.push_back(it->second->View());
    if (const auto past = past_.find(port); past != past_.end())
        list.insert(list.end(), past->second.rbegin(), past->second.rend());
    return list;
}

// Returns at once when the port has no run since the start, even if it has a history. Otherwise a
// follower that last saw 7 waits until the counter is 8 or more.
asio::awaitable<void> UpgradeBoard::WaitForChange(int32_t port, uint64_t changes) {
    const auto it = runs_.find(port);
    if (it == runs_.end()) co_return;
    const std::shared_ptr<Run> run = it->second;
    asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
    struct Listening {
        // Takes the timer's pointer out of the set on every way out, including when the coroutine
        // is destroyed while waiting. Declared after the timer, it is destroyed before it.
        Run& run;
        asio::steady_timer* timer;
        ~Listening() { run.listeners.erase(timer); }
    } listening{*run, &timer};
    run->listeners.insert(&timer);
    // No wake is lost between the check and the wait: wakes run on the I/O thread, which does not
    // leave this code until the wait is set. The timer never expires by itself; a cancel ends the
    // wait through ec, and the condition is read again.
    while (!stopped_ && run->View().changes <= changes) {
        asio::error_code ec;
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Blocks the I/O thread until each worker has ended. That cannot deadlock on posted work, since
// workers post and do not wait for the handlers. stopped_ is set first so that woken followers
// leave their loop.
void UpgradeBoard::Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& [port, run] : runs_) {
        if (!run->finished) {
            // As when the window closes: the download leaves through its ending at once.
            run->line->state.m_ShuttingDown = true;
            run->clock.Cancel();
            run->line->state.m_WorkerWake.Wake();
            Finish(run);
        }
        run->WakeListeners();
    }
}

}  // namespace kes::dvrd::web
