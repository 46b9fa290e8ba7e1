#include "dvrd/LoginThrottle.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "core/Asio.h"

namespace kes::dvrd {
namespace {

constexpr uint32_t kMaxCountedFailures = 64;
constexpr size_t kSeenHashes = 3;
constexpr size_t kMaxWide = 1024;
constexpr const char* kSlash64 = "/64";

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The /48 that an IPv6 /64 source lies in ("2001:db8:1::/48"); empty for other sources.
std::string Slash48Of(const std::string& source) {
    if (!source.ends_with(kSlash64)) return {};
    asio::error_code ec;
    const auto parsed = asio::ip::make_address_v6(source.substr(0, source.size() - 3), ec);
    if (ec) return {};
    asio::ip::address_v6::bytes_type bytes = parsed.to_bytes();
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/48";
}

}  // namespace

std::string ThrottleSource(const std::string& address) {
    asio::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) return address;
    const asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + kSlash64;
}

LoginThrottle::LoginThrottle(ThrottleSettings settings)
    : settings_(settings), tokens_(settings.maxFailuresPerSecond) {
    settings_.maxTracked = std::max<size_t>(settings_.maxTracked, 1);
    std::random_device random;
    salt_ = (uint64_t{random()} << 32) ^ random();
}

void LoginThrottle::Refill(TimePoint now) {
    const double cap = settings_.maxFailuresPerSecond;
    Rotate(now);
    if (!started_) {
        started_ = true;
        refilled_ = now;
        tokens_ = cap;
        return;
    }
    if (now <= refilled_) return;
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(cap, tokens_ + seconds * cap);
    refilled_ = now;
}

void LoginThrottle::Spend() {
    // What is owed beyond the forget period is moot: by then every source has started afresh.
    const double floor =
        -static_cast<double>(settings_.maxFailuresPerSecond) * (settings_.forgetAfterMs / 1000.0);
    tokens_ = std::max(floor, tokens_ - 1);
}

LoginThrottle::Duration LoginThrottle::BudgetWait() const {
    if (tokens_ >= 1) return Duration::zero();
    const double seconds = (1 - tokens_) / std::max<uint32_t>(settings_.maxFailuresPerSecond, 1);
    return Duration(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

bool LoginThrottle::Expired(const Record& r, TimePoint now) const {
    return r.failures == 0 || now - r.lastFailure >= Duration(settings_.forgetAfterMs);
}

LoginThrottle::Duration LoginThrottle::DelayOf(const Record& r) const {
    if (r.failures == 0) return Duration::zero();
    uint64_t delay = settings_.delayMs;
    for (uint32_t i = 1; i < r.failures && delay < settings_.maxDelayMs; ++i) delay *= 2;
    return Duration(std::min<uint64_t>(delay, settings_.maxDelayMs));
}

LoginThrottle::Duration LoginThrottle::RecordWait(const Record& r, TimePoint now) const {
    if (Expired(r, now)) return Duration::zero();
    Duration wait = Duration::zero();
    const TimePoint allowed = r.lastFailure + DelayOf(r);
    if (allowed > now) wait = std::chrono::ceil<Duration>(allowed - now);
    // One login at a time once it has failed: parallel proofs would each be a guess.
    if (r.underWay > 0) wait = std::max(wait, Duration(std::max<uint32_t>(settings_.delayMs, 1)));
    return wait;
}

// --- the filter of sources seen -------------------------------------------------------------

void LoginThrottle::Rotate(TimePoint now) {
    const Duration period(settings_.forgetAfterMs);
    if (!seen_.any || now - seen_.started < period) return;
    if (now - seen_.started >= 2 * period) std::fill(seen_.bits[0].begin(), seen_.bits[0].end(), 0);
    std::swap(seen_.bits[0], seen_.bits[1]);
    std::fill(seen_.bits[0].begin(), seen_.bits[0].end(), 0);
    seen_.started = now;
}

void LoginThrottle::MarkSeen(const std::string& key, TimePoint now) {
    if (!seen_.any) {
        for (auto& g : seen_.bits) g.assign(kSeenBits / 64, 0);
        seen_.any = true;
        seen_.started = now;
    }
    const uint64_t h1 = Mix(std::hash<std::string>{}(key) ^ salt_);
    const uint64_t h2 = Mix(h1) | 1;
    for (size_t i = 0; i < kSeenHashes; ++i) {
        const uint64_t bit = (h1 + i * h2) % kSeenBits;
        seen_.bits[0][bit / 64] |= uint64_t{1} << (bit % 64);
    }
}

bool LoginThrottle::Seen(const std::string& key, TimePoint) const {
    if (!seen_.any) return false;
    const uint64_t h1 = Mix(std::hash<std::string>{}(key) ^ salt_);
    const uint64_t h2 = Mix(h1) | 1;
    for (const auto& g : seen_.bits) {
        bool all = true;
        for (size_t i = 0; i < kSeenHashes && all; ++i) {
            const uint64_t bit = (h1 + i * h2) % kSeenBits;
            all = (g[bit / 64] >> (bit % 64)) & 1;
        }
        if (all) return true;
    }
    return false;
}

// --- IPv6 prefixes ---------------------------------------------------------------------------

std::string LoginThrottle::Key(const std::string& source, TimePoint now) const {
    if (wide_.empty()) return source;
    const std::string wide = Slash48Of(source);
    if (wide.empty()) return source;
    const auto it = wide_.find(wide);
    if (it == wide_.end() || now - it->second >= Duration(settings_.forgetAfterMs)) return source;
    return wide;
}

void LoginThrottle::CountWide(const std::string& key, int change, TimePoint now) {
    const std::string wide = Slash48Of(key);
    if (wide.empty()) return;
    if (change < 0) {
        const auto it = slash64s_.find(wide);
        if (it != slash64s_.end() && --it->second == 0) slash64s_.erase(it);
        return;
    }
    if (++slash64s_[wide] < kWidenAfter) return;
    if (wide_.size() >= kMaxWide && !wide_.contains(wide)) {
        wide_.erase(std::min_element(wide_.begin(), wide_.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        }));
    }
    wide_[wide] = now;
}

// --- records ---------------------------------------------------------------------------------

std::string LoginThrottle::KnownKey(const std::string& source, const std::string& user) {
    return user + '\n' + source;  // a user name holds no control characters
}

LoginThrottle::KnownLogin* LoginThrottle::FindKnown(const std::string& source,
                                                    const std::string& user, TimePoint now) {
    const auto it = known_.find(KnownKey(source, user));
    if (it == known_.end()) return nullptr;
    if (now - it->second.lastLogin >= Duration(settings_.knownAddressMs) &&
        it->second.record.underWay == 0) {
        known_.erase(it);
        return nullptr;
    }
    return &it->second;
}

LoginThrottle::Record& LoginThrottle::SourceRecord(const std::string& source) {
    if (const auto it = sources_.find(source); it != sources_.end()) return it->second;
    if (sources_.size() >= settings_.maxTracked) {
        // The quietest source without a login under way goes rather than the table grow; the
        // filter of sources seen still knows it.
        for (auto o = order_.begin(); o != order_.end(); ++o) {
            const auto it = sources_.find(*o);
            if (it != sources_.end() && it->second.underWay == 0) {
                EraseSource(it);
                break;
            }
        }
    }
    Record& r = sources_[source];
    r.order = order_.insert(order_.end(), source);
    CountWide(source, +1, refilled_);
    return r;
}

void LoginThrottle::EraseSource(std::unordered_map<std::string, Record>::iterator it) {
    CountWide(it->first, -1, refilled_);
    order_.erase(it->second.order);
    sources_.erase(it);
}

// --- the verdicts ----------------------------------------------------------------------------

LoginThrottle::Admission LoginThrottle::Admit(const std::string& source, const std::string& user,
                                              TimePoint now) {
    Refill(now);
    Admission a;
    if (KnownLogin* k = FindKnown(source, user, now)) {
        Record& r = k->record;
        if (Expired(r, now) && r.underWay == 0) r.failures = 0;
        a.retryAfter = RecordWait(r, now);
        if (a.retryAfter > Duration::zero()) return a;
        ++r.underWay;
        a.ticket = Ticket{source, source, user, true, true};
        return a;
    }
    const std::string key = Key(source, now);
    const auto it = sources_.find(key);
    if (it == sources_.end() || (Expired(it->second, now) && it->second.underWay == 0)) {
        if (it != sources_.end()) EraseSource(it);
        // Not in the table: new, or seen before and forgotten (or refused, or quiet long).
        if (!Seen(key, now)) {
            // New: first in line, down to the reserve below zero.
            const double reserve = settings_.maxFailuresPerSecond;
            if (tokens_ > -reserve) {
                a.ticket = Ticket{source, key, user, false, false, true};
                return a;
            }
            // From now on it waits for the budget as a source seen before.
            MarkSeen(key, now);
        } else if (tokens_ >= 1) {
            a.ticket = Ticket{source, key, user, false, false};
            return a;
        }
        a.retryAfter = std::max(BudgetWait(), Duration(1));
        return a;
    }
    Record& r = it->second;
    a.retryAfter = std::max(RecordWait(r, now), BudgetWait());
    if (a.retryAfter > Duration::zero()) return a;
    ++r.underWay;
    a.ticket = Ticket{source, key, user, false, true};
    return a;
}

LoginThrottle::Duration LoginThrottle::BeforeProof(const Ticket& t, TimePoint now) {
    Refill(now);
    if (t.known) return Duration::zero();
    if (t.fresh) {
        if (tokens_ > -static_cast<double>(settings_.maxFailuresPerSecond)) {
            return Duration::zero();
        }
        MarkSeen(t.key, now);  // from now on it waits for the budget as a source seen before
        return std::max(BudgetWait(), Duration(1));
    }
    if (tokens_ >= 1) return Duration::zero();
    if (t.counted) {
        const auto it = sources_.find(t.key);
        if (it != sources_.end() && it->second.underWay > 0) --it->second.underWay;
    }
    return std::max(BudgetWait(), Duration(1));
}

// A failure (or an abandoned login) on the ticket's record: the delay grows.
void LoginThrottle::Count(const Ticket& t, TimePoint now) {
    Record* r = nullptr;
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) r = &it->second.record;
    }
    if (r == nullptr) {
        MarkSeen(t.key, now);
        r = &SourceRecord(t.key);
        order_.splice(order_.end(), order_, r->order);  // now the latest to fail
    }
    if (t.counted && r->underWay > 0) --r->underWay;
    if (Expired(*r, now)) r->failures = 0;
    r->failures = std::min(r->failures + 1, kMaxCountedFailures);
    r->lastFailure = now;
}

// The budget pays for passwords looked at, when they are: a challenge waiting for its proof
// holds none of it, so logins left half done take nothing from anyone else's.
void LoginThrottle::Failed(const Ticket& t, TimePoint now) {
    Refill(now);
    Spend();
    Count(t, now);
}

void LoginThrottle::Abandoned(const Ticket& t, TimePoint now) {
    Refill(now);
    Count(t, now);
}

void LoginThrottle::Succeeded(const Ticket& t, TimePoint now) {
    Refill(now);
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) {
            it->second.lastLogin = now;
            it->second.record.failures = 0;
            if (t.counted && it->second.record.underWay > 0) --it->second.record.underWay;
            return;
        }
    }
    if (const auto it = sources_.find(t.key); it != sources_.end()) {
        if (t.key == t.source) {
            EraseSource(it);
        } else if (t.counted && it->second.underWay > 0) {
            --it->second.underWay;  // a /48 counted as one keeps its failures
        }
    }
    if (known_.size() >= kMaxKnown) {
        auto oldest = known_.end();
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if (it->second.record.underWay == 0 &&
                (oldest == known_.end() || it->second.lastLogin < oldest->second.lastLogin)) {
                oldest = it;
            }
        }
        if (oldest == known_.end()) return;
        known_.erase(oldest);
    }
    known_[KnownKey(t.source, t.user)] = KnownLogin{now, Record{}};
}

bool LoginThrottle::HasFailed(const std::string& source, TimePoint now) const {
    for (const std::string& key : {source, Key(source, now)}) {
        const auto it = sources_.find(key);
        if (it != sources_.end() && !Expired(it->second, now)) return true;
    }
    return false;
}

bool LoginThrottle::Suspect(const std::string& source, TimePoint now) const {
    return HasFailed(source, now) || Seen(source, now) || Seen(Key(source, now), now);
}

LoginThrottle::Duration LoginThrottle::Delay(const std::string& source, TimePoint now) const {
    const auto it = sources_.find(Key(source, now));
    if (it == sources_.end() || Expired(it->second, now)) return Duration::zero();
    return DelayOf(it->second);
}

}  // namespace kes::dvrd
