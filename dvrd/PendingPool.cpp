#include "dvrd/PendingPool.h"

#include <tuple>

namespace kes::dvrd {

std::optional<uint64_t> PendingPool::Victim(const std::string& party, const Suspect& suspect,
                                            const SuspectConnection& suspectConnection) const {
    if (Held(party) >= limits_.perParty) {
        std::optional<uint64_t> oldest;
        for (const auto& [id, p] : entries_) {
            if (p != party) continue;
            if (suspectConnection && suspectConnection(id)) return id;  // its own idle one
            if (!oldest) oldest = id;
        }
        if (oldest) return oldest;  // its own oldest
    }
    if (entries_.size() < limits_.total) return std::nullopt;
    std::unordered_map<std::string, bool> suspects;
    auto isSuspect = [&](const std::string& p) {
        const auto [it, added] = suspects.try_emplace(p, false);
        if (added) it->second = suspect && suspect(p);
        return it->second;
    };
    // Suspicion ranks first: a user's parallel logins from one machine (or a guesser's
    // connection beside the user's at a known address) must not go before proven guessers.
    // Whether a connection has had its challenge does not count: a half-done login has had
    // one, and a user's newest connection may not have had it yet.
    std::optional<uint64_t> victim;
    std::tuple<bool, size_t> worst{};
    for (const auto& [id, p] : entries_) {  // oldest first: ties go to the oldest (or newest)
        const bool suspectOne = suspectConnection && suspectConnection(id);
        const std::tuple<bool, size_t> rank{suspectOne || isSuspect(p), Held(p)};
        if (!victim || rank > worst || (limits_.newestFirst && rank == worst)) {
            victim = id;
            worst = rank;
        }
    }
    return victim;
}

void PendingPool::Add(uint64_t id, const std::string& party) {
    if (!entries_.try_emplace(id, party).second) return;
    ++held_[party];
}

void PendingPool::Move(uint64_t id, const std::string& party) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second == party) return;
    Release(it->second);
    it->second = party;
    ++held_[party];
}

void PendingPool::Remove(uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Release(it->second);
    entries_.erase(it);
}

void PendingPool::PushOut(uint64_t id, TimePoint now) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    pushedOut_.Mark(it->second, now);
    Remove(id);
}

bool PendingPool::PushedOutLately(const std::string& party, TimePoint now) const {
    return pushedOut_.Contains(party, now);
}

void PendingPool::Release(const std::string& party) {
    if (const auto h = held_.find(party); h != held_.end() && --h->second == 0) held_.erase(h);
}

size_t PendingPool::Held(const std::string& party) const {
    const auto it = held_.find(party);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace kes::dvrd
