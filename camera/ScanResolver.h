// A scan of the IDs of one bus and the attribution of its late answers, as a step machine that
// a loop drives (the CLI's worker, the console's coroutine): Next() says what to do, Took() is
// told what came of it. The version text carries no address, so a text is the answer of the ID
// in whose window it came only if that ID gives it again when asked alone; a text no ID gives
// again is looked for among the IDs asked before it, the nearest first.
//
// Its margins: a re-ask waits the whole version wait (it ends when the text comes, so it costs
// time only where an answer came late, and a camera whose answer time varies between two asks
// is still found by its text); an answer counts as possibly late from an ID asked up to the
// version wait plus the link's jitter before it came.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kes {

class ScanResolver {
  public:
    struct Options {
        int from = 1;
        int to = 255;
        uint32_t windowMs = 100;        // each ID's window in the sweep
        uint32_t versionWaitMs = 2000;  // a version read's whole wait
        uint32_t jitterMs = 200;        // how much later than sent a link may deliver
    };
    enum class Do { kAsk, kListen, kDone };
    struct Step {
        Do what = Do::kDone;
        int id = 0;             // kAsk: whom
        uint32_t windowMs = 0;  // how long to wait for the answer (listen: for a text)
        bool sweep = false;     // the sweep's ask of this ID (the first may be the link's own)
    };
    struct Camera {
        std::string text;
        uint8_t type = 0;
    };

    explicit ScanResolver(const Options& options);

    Step Next();
    // What the step gave: the text (empty: none), the type it named, when the ask went out and
    // when the text came (the driver's clock, in ms).
    void Took(const std::string& text, uint8_t type, uint64_t askedMs, uint64_t cameMs);

    // The cameras found so far, by ID.
    const std::map<int, Camera>& Cameras() const { return cameras_; }
    // How many IDs the sweep has asked, and how many texts it has seen.
    int SweepAsked() const { return nextId_ - options_.from; }
    size_t TextsSeen() const { return seen_.size(); }
    // Remarks for a person since the last call, in order (the texts in them escaped).
    std::vector<std::string> TakeNotes();
    // The longest answer time of a camera found by its late answer (0: none).
    uint32_t SlowestMs() const { return slowest_; }
    // How late the oldest answer that no ID gave again may have been (0: every text placed).
    uint64_t UnexplainedMs() const { return unexplained_; }

  private:
    struct Seen {
        int window = 0;  // 0: after the last ID's window
        uint64_t cameMs = 0;
        std::string text;
        uint8_t type = 0;
    };
    enum class Pending { kNone, kSweep, kTail, kAlone, kStraggler, kLate };
    enum class Phase { kStart, kLate };

    // The next ID before the answer's window to ask again, or 0.
    int NextLateCandidate();
    void Unplaced(const Seen& answer);
    void NextAnswer();

    Options options_;
    int nextId_;
    bool tailDone_ = false;
    std::vector<uint64_t> askedMs_;  // by ID, the sweep's ask
    std::vector<Seen> seen_;
    size_t answer_ = 0;  // the seen text being placed
    Phase phase_ = Phase::kStart;
    int cursor_ = 0;  // kLate: the next ID to consider
    Pending pending_ = Pending::kNone;
    int pendingId_ = 0;
    bool straggler_ = false;  // listen next for a late answer to the window's ID asked alone
    std::string again_;       // kAlone: what the window's ID said when asked alone
    std::map<int, Camera> cameras_;
    std::vector<std::string> notes_;
    uint32_t slowest_ = 0;
    uint64_t unexplained_ = 0;
};

}  // namespace kes
