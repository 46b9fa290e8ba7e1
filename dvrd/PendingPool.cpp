#include "dvrd/PendingPool.h"

#include <tuple>

namespace kes::dvrd {

std::optional<uint64_t> PendingPool::Victim(const std::string& source,
                                            const Suspect& suspect) const {
    if (Held(source) >= limits_.perSource) {
        for (const auto& [id, s] : entries_) {
            if (s == source) return id;  // its own oldest
        }
    }
    if (entries_.size() < limits_.total) return std::nullopt;
    std::unordered_map<std::string, bool> suspects;
    auto isSuspect = [&](const std::string& s) {
        const auto [it, added] = suspects.try_emplace(s, false);
        if (added) it->second = suspect && suspect(s);
        return it->second;
    };
    // Whether a connection has had its challenge does not count: a half-done login has had
    // one, and a user's newest connection may not have had it yet.
    std::optional<uint64_t> victim;
    std::tuple<bool, size_t> worst{};
    for (const auto& [id, s] : entries_) {  // oldest first: ties go to the oldest
        const std::tuple<bool, size_t> rank{isSuspect(s), Held(s)};
        if (!victim || rank > worst) {
            victim = id;
            worst = rank;
        }
    }
    return victim;
}

void PendingPool::Add(uint64_t id, const std::string& source) {
    if (!entries_.try_emplace(id, source).second) return;
    ++held_[source];
}

void PendingPool::Remove(uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (const auto h = held_.find(it->second); h != held_.end() && --h->second == 0) {
        held_.erase(h);
    }
    entries_.erase(it);
}

size_t PendingPool::Held(const std::string& source) const {
    const auto it = held_.find(source);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace kes::dvrd
