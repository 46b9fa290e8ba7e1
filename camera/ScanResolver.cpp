/*
 * Sweeps a range of IDs with short windows, then settles one by one which ID sent each text that
 * came. Next() picks a step and marks it in pending_; Took() clears the mark, files the result and
 * sets up what the following Next() sees, so the two calls must alternate. The sweep and one
 * listen after it fill seen_ in order of arrival. Then answer_ walks through seen_, while phase_
 * and cursor_ hold how far the search for the current text has got.
 */
#include "camera/ScanResolver.h"

#include <algorithm>

#include "camera/VersionForm.h"

namespace kes {
namespace {

std::string CameraName(int id) { return "Camera " + std::to_string(id); }

std::string InWindow(int windowId) {
    return windowId != 0 ? "in ID " + std::to_string(windowId) + "'s window"
                         : "after the last ID's window";
}

}  // namespace

// askedMs_ is indexed by ID, so from and to must lie within 0 to 255. A 0 in it means the sweep
// has no ask time for that ID.
ScanResolver::ScanResolver(const Options& options)
    : options_(options), nextId_(options.from), askedMs_(256, 0) {}

std::vector<std::string> ScanResolver::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

ScanResolver::Step ScanResolver::Next() {
    if (pending_ != Pending::kNone) return {};  // Took() first
    // Comes before any new ask, so the bus is listened to first. pendingId_ keeps the ID that was
    // asked alone, which Took() names in its note.
    if (straggler_) {
        straggler_ = false;
        pending_ = Pending::kStraggler;
        return {Do::kListen, 0, options_.versionWaitMs, false};
    }
    // nextId_ moves on only in Took(), once the result of this ask is filed.
    if (nextId_ <= options_.to) {
        pending_ = Pending::kSweep;
        pendingId_ = nextId_;
        return {Do::kAsk, nextId_, options_.windowMs, true};
    }
    if (!tailDone_) {
        // A camera slower than the window answers after the last ID's: listen as long as a
        // version read would wait.
        pending_ = Pending::kTail;
        return {Do::kListen, 0, options_.versionWaitMs, false};
    }
    while (answer_ < seen_.size()) {
        const Seen& answer = seen_[answer_];
        if (phase_ == Phase::kStart) {
            const int id = answer.window;
            if (id != 0) {
                if (const auto it = cameras_.find(id); it == cameras_.end()) {
                    pending_ = Pending::kAlone;
                    pendingId_ = id;
                    return {Do::kAsk, id, options_.versionWaitMs, false};
                } else if (it->second.text == answer.text) {
                    NextAnswer();
                    continue;
                }
            } else {
                notes_.push_back(
                    "An answer came after the last ID's window: asking the IDs before it again "
                    "with longer windows.");
            }
            phase_ = Phase::kLate;
            // A text from the tail listen has no window of its own, so the search starts at the
            // last ID; one from window 7 starts at ID 6.
            cursor_ = id != 0 ? id - 1 : options_.to;
        }
        if (const int id = NextLateCandidate(); id != 0) {
            pending_ = Pending::kLate;
            pendingId_ = id;
            return {Do::kAsk, id, options_.versionWaitMs, false};
        }
        Unplaced(answer);
        NextAnswer();
    }
    return {};
}

int ScanResolver::NextLateCandidate() {
    const Seen& answer = seen_[answer_];
    // Walks down from the nearest ID, so the asks get older. With the default waits the limit is
    // 2000 + 200 = 2200 ms: for a text that came at 5000, an ID asked at 2900 is a candidate,
    // while one asked at 2700 ends the search.
    for (; cursor_ >= options_.from; --cursor_) {
        const int id = cursor_;
        const uint64_t asked = askedMs_[static_cast<size_t>(id)];
        if (cameras_.contains(id) || asked == 0 || answer.cameMs < asked) continue;
        // Asked longer ago than any camera that a version read finds may take.
        if (answer.cameMs - asked > uint64_t{options_.versionWaitMs} + options_.jitterMs) break;
        // The return skips the loop's own decrement; without this step the next call would offer
        // the same ID again.
        --cursor_;
        return id;
    }
    return 0;
}

void ScanResolver::Unplaced(const Seen& answer) {
    // The oldest ID that may have sent it.
    const int first = std::max(options_.from, 1);
    const uint64_t asked = askedMs_[static_cast<size_t>(first)];
    // Keeps the largest lateness over all unplaced texts: first ID asked at 1000, text at 3500
    // gives 2500 ms. Without a usable ask time the version wait stands in.
    unexplained_ = std::max(unexplained_, asked != 0 && answer.cameMs > asked
                                              ? answer.cameMs - asked
                                              : uint64_t{options_.versionWaitMs});
}

void ScanResolver::NextAnswer() {
    ++answer_;
    phase_ = Phase::kStart;
}

void ScanResolver::Took(const std::string& text, uint8_t type, uint64_t askedMs, uint64_t cameMs) {
    const Pending pending = pending_;
    pending_ = Pending::kNone;
    const int id = pendingId_;
    switch (pending) {
        case Pending::kNone:
            return;
        case Pending::kSweep:
            // Only the sweep's ask time is stored. Later asks leave it alone, because lateness is
            // measured from the ask that the seen text may belong to.
            askedMs_[static_cast<size_t>(id)] = askedMs;
            ++nextId_;
            if (!text.empty()) seen_.push_back({id, cameMs, text, type});
            return;
        case Pending::kTail:
            tailDone_ = true;
            if (!text.empty()) seen_.push_back({0, cameMs, text, type});
            return;
        case Pending::kAlone:
            again_ = text;
            if (!text.empty()) {
                // Recorded even if the text differs from the seen one: the ID did answer for
                // itself, and the seen text is then searched for among earlier IDs.
                cameras_[id] = {text, type};
                if (text == seen_[answer_].text) {
                    NextAnswer();
                    return;
                }
                break;
            }
            // An answer to this ask may still come after its window; heard later, it would be
            // taken for the next ID asked. Let it come now, and take it for nobody.
            straggler_ = true;
            return;
        case Pending::kStraggler:
            if (!text.empty()) {
                notes_.push_back("An answer came after " + CameraName(id) +
                                 "'s window when it was asked alone: it is taken for no ID.");
            }
            break;
        case Pending::kLate: {
            const Seen& answer = seen_[answer_];
            // phase_ stays kLate and cursor_ is already past this ID, so Next() goes on below it.
            // A different text given here is not recorded.
            if (text.empty() || text != answer.text) return;  // on to the next candidate
            // Its answer by its text: how long it took this time may differ from how late the
            // first one came.
            const uint64_t took = cameMs >= askedMs ? cameMs - askedMs : 0;
            cameras_[id] = {text, type};
            slowest_ =
                std::max(slowest_, static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX)));
            notes_.push_back(CameraName(id) + " answered " + std::to_string(took) +
                             " ms after it was asked, later than the scan's window of " +
                             std::to_string(options_.windowMs) + " ms: its answer had come " +
                             InWindow(answer.window) + ".");
            NextAnswer();
            return;
        }
    }
    // The window's ID does not give the text: it came late from an ID asked before, if any.
    const int window = seen_[answer_].window;
    const std::string says = again_.empty()
                                 ? " does not give when asked alone"
                                 : " does not give (it says \"" + EscapedText(again_) + "\")";
    if (window <= options_.from) {
        notes_.push_back("An answer came " + InWindow(window) + " that " + CameraName(window) +
                         says + ", and no ID was asked before it: it is taken for no ID.");
        // Cursor 0 leaves no candidate, so the following Next() hands the text to Unplaced() and
        // moves on.
        phase_ = Phase::kLate;
        cursor_ = 0;
        return;
    }
    notes_.push_back("An answer came " + InWindow(window) + " that " + CameraName(window) + says +
                     ": it came late from an earlier ID. Asking the IDs before it again with "
                     "longer windows.");
    phase_ = Phase::kLate;
    cursor_ = window - 1;
}

}  // namespace kes
