// Connections that have not logged in yet, by party, and which one goes when a new one comes.
// A party is a source (an address, or an IPv6 /64), except that a connection whose login names
// a user who logged in from that source before counts as that user's own party there: a
// guesser behind the user's address then holds places of its own, apart from the user's.
// A party at its own limit gives up its oldest (one the caller names suspect first). When the whole
// pool is full, the first to go is one of a suspect party (the caller says which are: those that
// have failed, left a login half done, been refused or pushed out lately), among those one of the
// party that holds the most, then the oldest. The newcomer is never the one to go. So a flood
// pushes out its own kind first, and a user logging in from an address that has given no cause goes
// only when every other party has given none either and holds as little. A caller may also name
// connections that are suspect by themselves (the console's idle and trickling ones); they rank
// with the suspect parties. The link's logins and the console's, and the console's logins under
// way, each keep a pool of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "dvrd/RecentFilter.h"

namespace kes::dvrd {

class PendingPool {
  public:
    struct Limits {
        size_t total = 64;
        size_t perParty = 16;
        // Among equals the newest goes rather than the oldest: for entries that a flood makes
        // faster than a person finishes one (the console's logins under way), so a person's
        // entry lives while it is young and the flood's newest push each other out.
        bool newestFirst = false;
    };
    using Suspect = std::function<bool(const std::string& party)>;
    using SuspectConnection = std::function<bool(uint64_t id)>;
    using TimePoint = RecentFilter::TimePoint;

    // A party the pool pushed out is remembered for one to two of these.
    static constexpr std::chrono::milliseconds kPushedOutMemory{60000};
    static constexpr size_t kPushedOutBits = size_t{1} << 19;  // 128 KiB in all

    explicit PendingPool(Limits limits)
        : limits_(limits), pushedOut_(kPushedOutBits, kPushedOutMemory) {}

    // The connection to close so that one more of `party` fits; nullopt when it fits now.
    std::optional<uint64_t> Victim(const std::string& party, const Suspect& suspect,
                                   const SuspectConnection& suspectConnection = {}) const;
    // Ids grow with the order of arrival.
    void Add(uint64_t id, const std::string& party);
    // The connection counts as another party from now on; it keeps its age. Unknown ids are
    // ignored.
    void Move(uint64_t id, const std::string& party);
    // It logged in or went. Unknown ids are ignored.
    void Remove(uint64_t id);
    // It goes for room (Victim's choice) or for holding its place too long without a login:
    // its party is remembered as pushed out.
    void PushOut(uint64_t id, TimePoint now);
    // Whether a connection of the party was pushed out lately (now and then a party that was
    // not, after very many were).
    bool PushedOutLately(const std::string& party, TimePoint now) const;

    size_t Size() const { return entries_.size(); }
    size_t Held(const std::string& party) const;

  private:
    void Release(const std::string& party);

    Limits limits_;
    std::map<uint64_t, std::string> entries_;  // parties by id, oldest first
    std::unordered_map<std::string, size_t> held_;
    RecentFilter pushedOut_;
};

}  // namespace kes::dvrd
