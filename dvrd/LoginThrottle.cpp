/*
 * Decides whether a login may go on, from delays kept per device, per known user and address, or
 * per source, and from a token budget that refills with time. Admit picks one of those three paths
 * and hands out a ticket; BeforeProof checks the budget again when the proof arrives, and Failed,
 * Abandoned, Succeeded or Dropped settles the ticket on the record it was admitted under. A
 * record's count of logins under way goes up in Admit and must come down once per counted ticket.
 * Methods that read or change the budget call Refill first, which also sets the time used when
 * prefixes are widened.
 */
#include "dvrd/LoginThrottle.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/Asio.h"

namespace kes::dvrd {
namespace {

// Keeps the counter from wrapping and bounds the loop in DelayOf, which with a delayMs of zero
// would never reach the maximum by doubling.
constexpr uint32_t kMaxCountedFailures = 64;
constexpr size_t kMaxWide = 1024;
constexpr const char* kSlash64 = "/64";

// The /48 that an IPv6 /64 source lies in ("2001:db8:1::/48"); empty for other sources.
std::string Slash48Of(const std::string& source) {
    if (!source.ends_with(kSlash64)) return {};
    asio::error_code ec;
    // The last three characters are the "/64" suffix, which the address parser would not accept.
    const auto parsed = asio::ip::make_address_v6(source.substr(0, source.size() - 3), ec);
    if (ec) return {};
    asio::ip::address_v6::bytes_type bytes = parsed.to_bytes();
    // Six bytes are the 48 bits kept. The result ends in "/48", so passing it in again yields an
    // empty string and a widened key is never widened or counted twice.
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/48";
}

}  // namespace

std::string ThrottleSource(const std::string& address) {
    asio::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) return address;
    const asio::ip::address_v6 v6 = parsed.to_v6();
    // Without this step every mapped IPv4 client would fall into the same /64 and share one set of
    // delays.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + kSlash64;
}

LoginThrottle::LoginThrottle(ThrottleSettings settings)
    : settings_(settings),
      seen_(kSeenBits, Duration(settings.forgetAfterMs)),
      tokens_(settings.maxFailuresPerSecond) {
    settings_.maxTracked = std::max<size_t>(settings_.maxTracked, 1);
}

void LoginThrottle::Refill(TimePoint now) {
    const double cap = settings_.maxFailuresPerSecond;
    // Done before the early returns, so the filter is offered the new time on each call, even when
    // no tokens are due.
    seen_.Rotate(now);
    if (!started_) {
        started_ = true;
        refilled_ = now;
        tokens_ = cap;
        return;
    }
    // A time that is not later adds nothing and leaves refilled_ alone, so no stretch of time is
    // credited twice.
    if (now <= refilled_) return;
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(cap, tokens_ + seconds * cap);
    refilled_ = now;
}

// Takes one token, and may go below zero. With 10 failures per second and a forget period of 600 s
// the debt stops at -6000.
void LoginThrottle::Spend() {
    // What is owed beyond the forget period is moot: by then every source has started afresh.
    const double floor =
        -static_cast<double>(settings_.maxFailuresPerSecond) * (settings_.forgetAfterMs / 1000.0);
    tokens_ = std::max(floor, tokens_ - 1);
}

// The time until one whole token is there, rounded up to a millisecond. At 10 per second and -4
// tokens, 5 are missing, so the wait is 500 ms. The divisor is at least 1, so a rate of zero does
// not divide by zero.
LoginThrottle::Duration LoginThrottle::BudgetWait() const {
    if (tokens_ >= 1) return Duration::zero();
    const double seconds = (1 - tokens_) / std::max<uint32_t>(settings_.maxFailuresPerSecond, 1);
    return Duration(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// A record without failures counts as expired too, so callers need no separate test for it.
bool LoginThrottle::Expired(const Record& r, TimePoint now) const {
    return r.failures == 0 || now - r.lastFailure >= Duration(settings_.forgetAfterMs);
}

LoginThrottle::Duration LoginThrottle::DelayOf(const Record& r) const {
    if (r.failures == 0) return Duration::zero();
    uint64_t delay = settings_.delayMs;
    // With 1000 ms and a maximum of 30000 ms, the first failure gives 1000, the second 2000, the
    // fifth 16000; the sixth reaches 32000 and is cut to 30000. Stopping at the maximum also keeps
    // the doubling from overflowing.
    for (uint32_t i = 1; i < r.failures && delay < settings_.maxDelayMs; ++i) delay *= 2;
    return Duration(std::min<uint64_t>(delay, settings_.maxDelayMs));
}

LoginThrottle::Duration LoginThrottle::RecordWait(const Record& r, TimePoint now) const {
    // Logins under way hold up others only while the record has live failures.
    if (Expired(r, now)) return Duration::zero();
    Duration wait = Duration::zero();
    const TimePoint allowed = r.lastFailure + DelayOf(r);
    // Rounded up: a remainder under 1 ms would otherwise become zero and let the login in early.
    if (allowed > now) wait = std::chrono::ceil<Duration>(allowed - now);
    // One login at a time once it has failed: parallel proofs would each be a guess.
    if (r.underWay > 0) wait = std::max(wait, Duration(std::max<uint32_t>(settings_.delayMs, 1)));
    return wait;
}

// --- IPv6 prefixes ---------------------------------------------------------------------------

std::string LoginThrottle::Key(const std::string& source, TimePoint now) const {
    // Until some /48 has been widened, no address needs parsing here.
    if (wide_.empty()) return source;
    const std::string wide = Slash48Of(source);
    if (wide.empty()) return source;
    const auto it = wide_.find(wide);
    // A widening that has lapsed stays in the map but is ignored, and the /64 stands for itself
    // again.
    if (it == wide_.end() || now - it->second >= Duration(settings_.forgetAfterMs)) return source;
    return wide;
}

// Keeps slash64s_ in step with sources_: SourceRecord adds one, EraseSource takes one away. Keys
// that are not a /64 are skipped.
void LoginThrottle::CountWide(const std::string& key, int change, TimePoint now) {
    const std::string wide = Slash48Of(key);
    if (wide.empty()) return;
    if (change < 0) {
        const auto it = slash64s_.find(wide);
        // Falling below the threshold does not undo a widening; that only lapses with time.
        if (it != slash64s_.end() && --it->second == 0) slash64s_.erase(it);
        return;
    }
    // The eighth /64 in the table widens its /48, and one added later while eight or more are held
    // renews the time.
    if (++slash64s_[wide] < kWidenAfter) return;
    if (wide_.size() >= kMaxWide && !wide_.contains(wide)) {
        // Makes room by dropping the /48 whose widening was renewed longest ago.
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
    // A lapsed entry stays while a login is under way, so that its ticket still finds the record
    // when it is settled.
    if (now - it->second.lastLogin >= Duration(settings_.knownAddressMs) &&
        it->second.record.underWay == 0) {
        EraseKnown(it);
        return nullptr;
    }
    return &it->second;
}

// Finds or makes the source's record. The reference stays valid when the map rehashes, but not
// once the source is erased. If all sources have a login under way, none is dropped and the table
// grows past maxTracked.
LoginThrottle::Record& LoginThrottle::SourceRecord(const std::string& source) {
    if (const auto it = sources_.find(source); it != sources_.end()) return it->second;
    if (sources_.size() >= settings_.maxTracked) {
        // The quietest source without a login under way goes rather than the table grow; the
        // filter of sources seen still knows it.
        for (auto o = order_.begin(); o != order_.end(); ++o) {
            const auto it = sources_.find(*o);
            if (it != sources_.end() && it->second.underWay == 0) {
                EraseSource(it);
                // The loop must end here, since EraseSource has just removed the list node that o
                // points to.
                break;
            }
        }
    }
    Record& r = sources_[source];
    // The record keeps its list position so that EraseSource and Count can reach it without a
    // search; splicing does not invalidate it.
    r.order = order_.insert(order_.end(), source);
    CountWide(source, +1, refilled_);
    return r;
}

// The order matters: the key and the list position are both read from the entry, so it goes last.
void LoginThrottle::EraseSource(std::unordered_map<std::string, Record>::iterator it) {
    CountWide(it->first, -1, refilled_);
    order_.erase(it->second.order);
    sources_.erase(it);
}

// --- the verdicts ----------------------------------------------------------------------------

LoginThrottle::Record* LoginThrottle::DeviceRecord(const std::string& device, bool make) {
    if (const auto it = devices_.find(device); it != devices_.end()) return &it->second;
    if (!make) return nullptr;
    if (devices_.size() >= kMaxDevices) {
        auto quietest = devices_.end();
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->second.underWay == 0 &&
                (quietest == devices_.end() ||
                 it->second.lastFailure < quietest->second.lastFailure)) {
                quietest = it;
            }
        }
        if (quietest == devices_.end()) return nullptr;
        devices_.erase(quietest);
    }
    return &devices_[device];
}

LoginThrottle::Admission LoginThrottle::Admit(const std::string& source, const std::string& user,
                                              TimePoint now, const std::string& device) {
    // The budget must be brought up to now before the tests on tokens_ below.
    Refill(now);
    Admission a;
    if (!device.empty()) {
        Ticket t{source, source, user, false, false, false, device};
        // A device without a record has nothing to wait for, and its ticket stays uncounted
        // because there is no record to count it in.
        if (Record* r = DeviceRecord(device, false)) {
            if (Expired(*r, now) && r->underWay == 0) r->failures = 0;
            a.retryAfter = RecordWait(*r, now);
            if (a.retryAfter > Duration::zero()) return a;
            ++r->underWay;
            t.counted = true;
        }
        a.ticket = std::move(t);
        return a;
    }
    // The record of a known login exists even without failures, so these tickets are counted from
    // the start; parallel logins pass until one has failed.
    if (KnownLogin* k = FindKnown(source, user, now)) {
        Record& r = k->record;
        if (Expired(r, now) && r.underWay == 0) r.failures = 0;
        a.retryAfter = RecordWait(r, now);
        if (a.retryAfter > Duration::zero()) return a;
        ++r.underWay;
        a.ticket = Ticket{source, source, user, true, true, false, {}};
        return a;
    }
    const std::string key = Key(source, now);
    const auto it = sources_.find(key);
    // An expired idle record is dropped, and the filter then decides whether the source still
    // counts as seen.
    if (it == sources_.end() || (Expired(it->second, now) && it->second.underWay == 0)) {
        if (it != sources_.end()) EraseSource(it);
        // Not in the table: new, or seen before and forgotten (or refused, or quiet long).
        if (!seen_.Contains(key, now)) {
            // New: first in line, down to the reserve below zero.
            const double reserve = settings_.maxFailuresPerSecond;
            // At 10 per second a new source gets in while tokens_ is above -10. Admission takes no
            // token; only Failed does.
            if (tokens_ > -reserve) {
                a.ticket = Ticket{source, key, user, false, false, true, {}};
                return a;
            }
            // From now on it waits for the budget as a source seen before.
            seen_.Mark(key, now);
        } else if (tokens_ >= 1) {
            a.ticket = Ticket{source, key, user, false, false, false, {}};
            return a;
        }
        a.retryAfter = std::max(BudgetWait(), Duration(1));
        a.budget = true;
        return a;
    }
    Record& r = it->second;
    const Duration own = RecordWait(r, now);
    // The longer of the two waits applies. The budget flag below is set whenever the source itself
    // need not wait, even on admission, so it means something only when there is no ticket.
    a.retryAfter = std::max(own, BudgetWait());
    a.budget = own == Duration::zero();
    if (a.retryAfter > Duration::zero()) return a;
    ++r.underWay;
    a.ticket = Ticket{source, key, user, false, true, false, {}};
    return a;
}

// A wait other than zero has already settled the ticket. Settling it again could take another
// login's place off the record's count.
LoginThrottle::Duration LoginThrottle::BeforeProof(const Ticket& t, TimePoint now) {
    Refill(now);
    if (t.known || !t.device.empty()) return Duration::zero();
    if (t.fresh) {
        // Fresh tickets were never counted in a record, so being turned away here leaves nothing
        // to release.
        if (tokens_ > -static_cast<double>(settings_.maxFailuresPerSecond)) {
            return Duration::zero();
        }
        seen_.Mark(t.key, now);  // from now on it waits for the budget as a source seen before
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
    if (!t.device.empty()) {
        r = DeviceRecord(t.device, true);
        if (r == nullptr) return;  // every device record has a login under way
    } else if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) r = &it->second.record;
    }
    // Reached for ordinary sources, and for a known login whose entry has gone since it was
    // admitted.
    if (r == nullptr) {
        seen_.Mark(t.key, now);
        r = &SourceRecord(t.key);
        order_.splice(order_.end(), order_, r->order);  // now the latest to fail
    }
    // Guarded because the record may have been erased and made anew since the ticket was given
    // out.
    if (t.counted && r->underWay > 0) --r->underWay;
    // Must come before lastFailure is set, or old failures would never look expired. The count
    // then restarts at 1.
    if (Expired(*r, now)) r->failures = 0;
    r->failures = std::min(r->failures + 1, kMaxCountedFailures);
    r->lastFailure = now;
}

// The budget pays for passwords looked at, when they are: a challenge waiting for its proof
// holds none of it, so logins left half done take nothing from anyone else's.
void LoginThrottle::Failed(const Ticket& t, TimePoint now) {
    // Refill must precede Spend. With a full budget of 10 after a quiet second, spending first
    // would give 9 and the refill 10 again, so the failure would cost nothing.
    Refill(now);
    Spend();
    Count(t, now);
}

void LoginThrottle::Abandoned(const Ticket& t, TimePoint now) {
    Refill(now);
    // SourceRecord may widen a /48 using refilled_, which Abandoned has just brought up to date.
    Count(t, now);
}

void LoginThrottle::Dropped(const Ticket& t) {
    // An uncounted ticket holds no place in a record, so there is nothing to give back.
    if (!t.counted) return;
    Record* r = nullptr;
    if (!t.device.empty()) {
        r = DeviceRecord(t.device, false);
    } else if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) r = &it->second.record;
    } else if (const auto it = sources_.find(t.key); it != sources_.end()) {
        r = &it->second;
    }
    if (r != nullptr && r->underWay > 0) --r->underWay;
}

void LoginThrottle::Succeeded(const Ticket& t, TimePoint now) {
    Refill(now);
    if (!t.device.empty()) {
        // The device proved itself again; its address is not made known by it (a device moves).
        if (const auto it = devices_.find(t.device); it != devices_.end()) devices_.erase(it);
        return;
    }
    if (t.known) {
        const auto it = known_.find(KnownKey(t.source, t.user));
        if (it != known_.end()) {
            it->second.lastLogin = now;
            knownSources_[t.source].lastLogin = now;
            // Only the failures are cleared; the count of logins under way still covers the user's
            // other tickets.
            it->second.record.failures = 0;
            if (t.counted && it->second.record.underWay > 0) --it->second.record.underWay;
            return;
        }
    }
    if (const auto it = sources_.find(t.key); it != sources_.end()) {
        // A source that stands for itself loses its whole record, and with it its place in order_.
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
        // With all known entries busy, the login still succeeds but its address does not become
        // known.
        if (oldest == known_.end()) return;
        EraseKnown(oldest);
    }
    const auto [it, added] =
        known_.insert_or_assign(KnownKey(t.source, t.user), KnownLogin{now, {}});
    KnownSource& s = knownSources_[t.source];
    // added is true only for a new entry, so users stays equal to the number of known_ entries at
    // this source.
    s.users += added;
    s.lastLogin = now;
}

void LoginThrottle::EraseKnown(std::map<std::string, KnownLogin>::iterator it) {
    // The source is what follows the first newline of the key, and it has to be read before the
    // entry is erased.
    const auto s = knownSources_.find(it->first.substr(it->first.find('\n') + 1));
    if (s != knownSources_.end() && --s->second.users == 0) knownSources_.erase(s);
    known_.erase(it);
}

bool LoginThrottle::HasKnownUser(const std::string& source, TimePoint now) const {
    const auto it = knownSources_.find(source);
    return it != knownSources_.end() &&
           now - it->second.lastLogin < Duration(settings_.knownAddressMs);
}

bool LoginThrottle::HasFailed(const std::string& source, TimePoint now) const {
    // Both are checked because failures from before the widening sit under the /64 and later ones
    // under the /48.
    for (const std::string& key : {source, Key(source, now)}) {
        const auto it = sources_.find(key);
        if (it != sources_.end() && !Expired(it->second, now)) return true;
    }
    return false;
}

bool LoginThrottle::Suspect(const std::string& source, TimePoint now) const {
    return HasFailed(source, now) || seen_.Contains(source, now) ||
           seen_.Contains(Key(source, now), now);
}

bool LoginThrottle::KnownInGoodStanding(const std::string& source, const std::string& user,
                                        TimePoint now) const {
    const auto it = known_.find(KnownKey(source, user));
    // Failures older than the forget period do not spoil the standing, and a lapsed entry is only
    // ignored here, not erased.
    return it != known_.end() && now - it->second.lastLogin < Duration(settings_.knownAddressMs) &&
           Expired(it->second.record, now);
}

// Gives the full delay for the failure count, not what is left of it. Delays of known logins and
// devices are not included.
LoginThrottle::Duration LoginThrottle::Delay(const std::string& source, TimePoint now) const {
    const auto it = sources_.find(Key(source, now));
    if (it == sources_.end() || Expired(it->second, now)) return Duration::zero();
    return DelayOf(it->second);
}

}  // namespace kes::dvrd
