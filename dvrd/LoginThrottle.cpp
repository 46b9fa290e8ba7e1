#include "dvrd/LoginThrottle.h"

#include <algorithm>
#include <cmath>

#include "core/Asio.h"

namespace kes::dvrd {
namespace {

constexpr uint32_t kMaxCountedFailures = 64;

}  // namespace

std::string ThrottleSource(const std::string& address) {
    asio::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) return address;
    const asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

LoginThrottle::LoginThrottle(ThrottleSettings settings)
    : settings_(settings), tokens_(settings.maxFailuresPerSecond) {}

void LoginThrottle::Refill(TimePoint now) {
    const double cap = settings_.maxFailuresPerSecond;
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

void LoginThrottle::Refund() {
    tokens_ = std::min<double>(settings_.maxFailuresPerSecond, tokens_ + 1);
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
    if (sources_.size() >= kMaxTracked) {
        // The quietest source without a login under way goes rather than the table grow.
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
    return r;
}

void LoginThrottle::EraseSource(std::unordered_map<std::string, Record>::iterator it) {
    order_.erase(it->second.order);
    sources_.erase(it);
}

LoginThrottle::Admission LoginThrottle::Admit(const std::string& source, const std::string& user,
                                              TimePoint now) {
    Refill(now);
    Admission a;
    if (KnownLogin* k = FindKnown(source, user, now)) {
        Record& r = k->record;
        if (Expired(r, now) && r.underWay == 0) r.failures = 0;
        a.retryAfter = RecordWait(r, now);
        if (a.retryAfter > Duration::zero()) return a;
        Spend();
        ++r.underWay;
        a.ticket = Ticket{source, user, true, true};
        return a;
    }
    const auto it = sources_.find(source);
    if (it == sources_.end() || (Expired(it->second, now) && it->second.underWay == 0)) {
        if (it != sources_.end()) EraseSource(it);
        // Never failed (or forgotten): looked at whatever the budget says.
        Spend();
        a.ticket = Ticket{source, user, false, false};
        return a;
    }
    Record& r = it->second;
    a.retryAfter = RecordWait(r, now);
    if (tokens_ < 1) {
        const double seconds = (1 - tokens_) / settings_.maxFailuresPerSecond;
        a.retryAfter =
            std::max(a.retryAfter, Duration(static_cast<int64_t>(std::ceil(seconds * 1000))));
    }
    if (a.retryAfter > Duration::zero()) return a;
    Spend();
    ++r.underWay;
    a.ticket = Ticket{source, user, false, true};
    return a;
}

void LoginThrottle::Failed(const Ticket& t, TimePoint now) {
    Record* r = nullptr;
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) r = &it->second.record;
    }
    if (r == nullptr) {
        r = &SourceRecord(t.source);
        order_.splice(order_.end(), order_, r->order);  // now the latest to fail
    }
    if (t.counted && r->underWay > 0) --r->underWay;
    if (Expired(*r, now)) r->failures = 0;
    r->failures = std::min(r->failures + 1, kMaxCountedFailures);
    r->lastFailure = now;
}

void LoginThrottle::Succeeded(const Ticket& t, TimePoint now) {
    Refill(now);
    Refund();
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) {
            it->second.lastLogin = now;
            it->second.record.failures = 0;
            if (t.counted && it->second.record.underWay > 0) --it->second.record.underWay;
            return;
        }
    }
    if (const auto it = sources_.find(t.source); it != sources_.end()) EraseSource(it);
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

void LoginThrottle::Abandoned(const Ticket& t, TimePoint now) {
    Refill(now);
    Refund();
    if (!t.counted) return;
    Record* r = nullptr;
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) r = &it->second.record;
    } else if (const auto it = sources_.find(t.source); it != sources_.end()) {
        r = &it->second;
    }
    if (r != nullptr && r->underWay > 0) --r->underWay;
}

bool LoginThrottle::HasFailed(const std::string& source, TimePoint now) const {
    const auto it = sources_.find(source);
    return it != sources_.end() && !Expired(it->second, now);
}

LoginThrottle::Duration LoginThrottle::Delay(const std::string& source, TimePoint now) const {
    const auto it = sources_.find(source);
    if (it == sources_.end() || Expired(it->second, now)) return Duration::zero();
    return DelayOf(it->second);
}

}  // namespace kes::dvrd
