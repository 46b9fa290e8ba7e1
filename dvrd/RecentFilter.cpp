/*
 * Keeps marked keys as bits in two arrays, the current generation and the previous one. Mark
 * allocates both on first use, rotates when a period is over, then sets a key's bits in the
 * current one. Contains is const and cannot rotate, so it judges by age which generations still
 * count. Both derive the same bit positions from the key and salt_.
 */
#include "dvrd/RecentFilter.h"

#include <algorithm>
#include <functional>
#include <random>

namespace kes::dvrd {
namespace {

constexpr size_t kHashes = 3;

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// Rounds down to whole 64-bit words but never below one, so 1000 becomes 960, 10 becomes 64, and
// the modulo by bits_ never divides by zero.
RecentFilter::RecentFilter(size_t bits, std::chrono::milliseconds period)
    : bits_(std::max<size_t>(bits / 64, 1) * 64), period_(period) {
    std::random_device random;
    salt_ = (uint64_t{random()} << 32) ^ random();
}

void RecentFilter::Rotate(TimePoint now) {
    if (!any_ || now - started_ < period_) return;
    auto& [current, previous] = generations_;
    // After two idle periods the current generation is outdated as well, so it is emptied before
    // the swap makes it the previous one.
    if (now - started_ >= 2 * period_) std::fill(current.begin(), current.end(), 0);
    std::swap(current, previous);
    std::fill(current.begin(), current.end(), 0);
    started_ = now;
}

void RecentFilter::Mark(const std::string& key, TimePoint now) {
    if (!any_) {
        for (auto& g : generations_) g.assign(bits_ / 64, 0);
        any_ = true;
        started_ = now;
    }
    Rotate(now);
    const uint64_t h1 = Mix(std::hash<std::string>{}(key) ^ salt_);
    // An odd step is never zero modulo the even bits_, so the probes cannot all land on one bit.
    const uint64_t h2 = Mix(h1) | 1;
    for (size_t i = 0; i < kHashes; ++i) {
        const uint64_t bit = (h1 + i * h2) % bits_;
        generations_[0][bit / 64] |= uint64_t{1} << (bit % 64);
    }
}

bool RecentFilter::InGeneration(const std::vector<uint64_t>& bits, uint64_t h1, uint64_t h2) const {
    for (size_t i = 0; i < kHashes; ++i) {
        const uint64_t bit = (h1 + i * h2) % bits_;
        if (((bits[bit / 64] >> (bit % 64)) & 1) == 0) return false;
    }
    return true;
}

bool RecentFilter::Contains(const std::string& key, TimePoint now) const {
    if (!any_) return false;
    // Generations not rotated out yet still end on time.
    const auto age = now - started_;
    if (age >= 2 * period_) return false;
    const uint64_t h1 = Mix(std::hash<std::string>{}(key) ^ salt_);
    const uint64_t h2 = Mix(h1) | 1;
    return InGeneration(generations_[0], h1, h2) ||
           (age < period_ && InGeneration(generations_[1], h1, h2));
}

}  // namespace kes::dvrd
