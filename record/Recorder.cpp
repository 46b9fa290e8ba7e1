/*
 * Feeds a store from one writer thread. Callers push closures onto a queue under mutex_, and Loop
 * runs them in order, so the store, rows_ and warned_ are used there alone and need no lock. An
 * upgrade gets its ticket at once, and the writer maps it to the row's key once the insert has
 * run. The destructor lets the queue drain before it joins.
 */
#include "record/Recorder.h"

#include <future>

#include "record/ProcessToken.h"
#include "record/Schema.h"

namespace kes::record {

Recorder::Recorder(Opener open, Warn warn, Clock* clock)
    : open_(std::move(open)), warn_(std::move(warn)), clock_(clock), holder_(ThisProcessToken()) {
    if (!clock_) {
        ownClock_ = std::make_unique<RealClock>();
        clock_ = ownClock_.get();
    }
    // Queued before the thread starts, so the open is the first task and each later one finds
    // store_ settled, null if it failed.
    Queue([this] {
        RecordStatus status;
        int cutShort = 0;
        store_ = open_(&status, &cutShort);
        cutShort_ = cutShort;
        if (!store_) {
            Note(status);
            return;
        }
        opened_ = true;
    });
    writer_ = std::thread([this] { Loop(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void Recorder::Queue(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Recorder::Loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) break;  // stopping, and everything written
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without mutex_, so a slow write does not hold up a thread that queues.
        task();
    }
    store_.reset();
}

void Recorder::Note(const RecordStatus& status) {
    // insert gives false for a text already warned of, so a repeated error is told once.
    if (status.ok() || !warned_.insert(status.error).second) return;
    if (warn_)
        warn_(status.error +
              " The record misses this; the operation itself is not "
              "affected.");
}

void Recorder::AddReading(Reading reading) {
    Queue([this, reading = std::move(reading)] {
        if (store_) Note(store_->AddReading(reading));
    });
}

Recorder::Ticket Recorder::BeginUpgrade(UpgradeStart start) {
    start.holder = holder_;
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = nextTicket_++;
        // Starts the pacing at the begin: begun at 5000, a Progress at 5400 is dropped, one at
        // 6000 goes out, and the next is due at 7000.
        lastProgressMs_[ticket] = clock_->NowMs();
    }
    Queue([this, ticket, start = std::move(start)] {
        if (!store_) return;
        int64_t id = 0;
        const RecordStatus status = store_->BeginUpgrade(start, &id);
        Note(status);
        // A failed insert leaves no entry, so later calls with this ticket write nothing.
        if (status.ok()) rows_[ticket] = id;
    });
    return ticket;
}

void Recorder::Progress(Ticket ticket, uint32_t block) {
    const uint64_t now = clock_->NowMs();
    {
        std::lock_guard lock(mutex_);
        const auto it = lastProgressMs_.find(ticket);
        if (it == lastProgressMs_.end() || now - it->second < kProgressEveryMs) return;
        it->second = now;
    }
    const int64_t at = NowUtcMs();
    Queue([this, ticket, block, at] {
        const auto row = rows_.find(ticket);
        if (store_ && row != rows_.end()) Note(store_->UpgradeProgress(row->second, block, at));
    });
}

void Recorder::EndUpgrade(Ticket ticket, UpgradeEnd end) {
    {
        std::lock_guard lock(mutex_);
        lastProgressMs_.erase(ticket);
    }
    Queue([this, ticket, end = std::move(end)] {
        const auto row = rows_.find(ticket);
        if (!store_ || row == rows_.end()) return;
        Note(store_->EndUpgrade(row->second, end));
        rows_.erase(row);
    });
}

void Recorder::Run(const std::function<void(RecordStore*)>& fn) {
    std::promise<void> done;
    // Capturing by reference holds because the wait below outlasts the use of fn.
    Queue([&] {
        fn(store_.get());
        done.set_value();
    });
    done.get_future().wait();
}

void Recorder::Post(std::function<void(RecordStore*)> fn) {
    Queue([this, fn = std::move(fn)] { fn(store_.get()); });
}

bool Recorder::Opened() { return opened_.load(); }

int Recorder::CutShortOnOpen() { return cutShort_.load(); }

}  // namespace kes::record
