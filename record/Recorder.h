// The record's writer: readings and upgrades are queued by the threads that make them (the
// protocol's, a console's) and written by a thread of its own, so that a slow disk never holds
// a frame back. A record that cannot be opened or written is a warning, said once, never a
// failed operation.
//
// Threads: every public method may be called from any thread. warn is called on the writer's
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/Clock.h"
#include "record/RecordStore.h"

namespace kes::record {

// An upgrade's block is written at most this often: enough for a cut to leave the block
// reached within a second, few enough writes that the record costs the download nothing.
constexpr uint64_t kProgressEveryMs = 1000;

class Recorder {
  public:
    // Opens the store; *cutShort: how many upgrades the open found cut short.
    using Opener = std::function<std::unique_ptr<RecordStore>(RecordStatus* status, int* cutShort)>;
    using Warn = std::function<void(const std::string& text)>;

    // open runs on the writer thread, first; clock paces the progress (the real one when
    // null).
    Recorder(Opener open, Warn warn, Clock* clock = nullptr);
    // Writes what is queued, then closes the record.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void AddReading(Reading reading);

    // An upgrade's row: begun (state running) before its first block is sent, its block as it
    // goes, its end. The ticket names it in the calls that follow. holder is set here.
    using Ticket = uint64_t;
    Ticket BeginUpgrade(UpgradeStart start);
    void Progress(Ticket ticket, uint32_t block);
    void EndUpgrade(Ticket ticket, UpgradeEnd end);

    // Runs fn with the store (null when it could not be opened) on the writer thread, after
    // everything queued before it, and waits for it: the record's readers, and tests.
    void Run(const std::function<void(RecordStore* store)>& fn);
    // Runs fn with the store (null when it could not be opened) on the writer thread, after
    // everything queued before it, without waiting for it.
    void Post(std::function<void(RecordStore* store)> fn);
    // Waits until everything queued so far is written.
    void Flush() {
        Run([](RecordStore*) {});
    }

    // Whether the record opened (once the open has run: after a Flush).
    bool Opened();
    // How many upgrades the open found cut short.
    int CutShortOnOpen();

  private:
    using Task = std::function<void()>;
    void Queue(Task task);
    void Loop();
    void Note(const RecordStatus& status);

    Opener open_;
    Warn warn_;
    Clock* clock_;
    std::unique_ptr<Clock> ownClock_;
    std::string holder_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    Ticket nextTicket_ = 1;
    std::map<Ticket, uint64_t> lastProgressMs_;  // under mutex_

    // The writer thread's own.
    std::unique_ptr<RecordStore> store_;
    std::map<Ticket, int64_t> rows_;
    std::set<std::string> warned_;
    std::atomic<bool> opened_{false};
    std::atomic<int> cutShort_{0};

    std::thread writer_;
};

}  // namespace kes::record
