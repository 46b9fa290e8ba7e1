// Which keys were marked lately, in fixed memory whatever their number: two generations of a
// Bloom filter, each living one period. A key marked is found for one to two periods after;
// a key never marked is now and then taken for one (the more keys a period marks, the more
// often), never the other way round. The hash is keyed with a random salt, so nobody can
// choose keys that collide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kes::dvrd {

class RecentFilter {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `bits` per generation (a multiple of 64); nothing is allocated before the first Mark.
    RecentFilter(size_t bits, std::chrono::milliseconds period);

    void Mark(const std::string& key, TimePoint now);
    bool Contains(const std::string& key, TimePoint now) const;
    // Starts a new generation once the current one is a period old (Mark does it too).
    void Rotate(TimePoint now);

  private:
    bool InGeneration(const std::vector<uint64_t>& bits, uint64_t h1, uint64_t h2) const;

    size_t bits_;
    std::chrono::milliseconds period_;
    std::vector<uint64_t> generations_[2];  // the current one first
    TimePoint started_{};                   // of the current one
    bool any_ = false;
    uint64_t salt_;
};

}  // namespace kes::dvrd
