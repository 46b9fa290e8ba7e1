// How fast logins may fail. Per source (an IPv4 address, or an IPv6 /64) a delay after each
// failed login, doubled per failure up to a cap and forgotten after a quiet period; over all
// sources a budget of failures per second. A login that may not go on now is refused at once
// with the time after which it may, so a guesser never holds a place while it waits.
//
// The budget holds whatever the table of sources remembers. A user logging in from a source it
// logged in from recently (a known address) keeps its own delays outside the budget; every
// other proof is looked at within it. A source never seen before goes first: it may draw the
// budget down to a reserve of one second's worth below zero, where sources that have failed,
// been refused or abandoned a login (or that the table has forgotten) wait until it is paid
// back. Which sources were seen is kept beyond the table in a fixed-size filter, so a flood
// from more addresses than the table holds is slowed as one from fewer; at worst the filter
// takes a new source for one seen, which then waits for the budget too. Failures of known
// addresses draw on the budget even below the reserve, so the long-run rate stays the
// budget's. IPv6 sources are /64s, and a /48 from which many /64s have failed counts as one.
// A login that presents a valid credential of the user's own device (handed out at an earlier
// good login) is looked at outside the budget and outside its address's delays: it has delays
// of its own per device, so a guesser behind the same address, or a flood from any number of
// addresses, does not keep the technician out, and a stolen credential still guesses slowly.
// Time is passed in, so the rules run the same in virtual time. Front ends (the link, a web
// login) share one throttle: Admit before the password is looked at, then settle the ticket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvrd/RecentFilter.h"

namespace kes::dvrd {

struct ThrottleSettings {
    uint32_t delayMs = 1000;                // after the first failed login from a source
    uint32_t maxDelayMs = 30000;            // the delay doubles per failure up to this
    uint32_t forgetAfterMs = 600000;        // a source without failures this long starts afresh
    uint32_t maxFailuresPerSecond = 10;     // all sources together
    uint32_t knownAddressMs = 2592000000u;  // a user's good login keeps its source known (30 d)
    size_t maxTracked = 16384;  // sources with their own delays; beyond, the quietest go
};

// The source a client's address counts as: IPv4 (also IPv4-mapped IPv6) as it is, IPv6 by its
// /64, which one host usually holds whole. Text that is no address stays as it is.
std::string ThrottleSource(const std::string& address);

class LoginThrottle {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::milliseconds;

    // A login whose proof may be looked at; settled once by Failed, Succeeded or Abandoned.
    struct Ticket {
        std::string source;  // as given to Admit
        std::string key;     // the source it counts as (an IPv6 /48 counted as one)
        std::string user;
        bool known = false;    // by its known address: its own delays, outside the budget
        bool counted = false;  // counted in its record's logins under way
        bool fresh = false;    // new to the daemon when admitted: may draw on the reserve
        std::string device;    // the device credential's id: its own delays, outside the budget
    };
    // A login whose proof may be looked at now, or the time after which to ask again.
    struct Admission {
        std::optional<Ticket> ticket;  // empty: refused for now
        Duration retryAfter{0};        // when refused: try again after this long
        // When refused: by the budget over all sources (others' failures), not by failures
        // of this source, user or device. The refusal must not blame the client's address.
        bool budget = false;
    };

    explicit LoginThrottle(ThrottleSettings settings);

    // A login of `user` from `source` has reached its proof: may it go on?
    // `device`: the id of a device credential the caller has checked for this user, or empty.
    Admission Admit(const std::string& source, const std::string& user, TimePoint now,
                    const std::string& device = {});
    // The proof has come. Logins admitted together (their clients were deriving their proofs
    // meanwhile) may have spent the budget since: zero when the proof may be looked at now;
    // otherwise the ticket is settled here, with nothing counted against its source (no password
    // was looked at), and the wait is returned for the client.
    Duration BeforeProof(const Ticket& ticket, TimePoint now);
    // The proof was wrong (or bound to another certificate).
    void Failed(const Ticket& ticket, TimePoint now);
    // The proof was right: the source's failures are forgotten and the address becomes known.
    void Succeeded(const Ticket& ticket, TimePoint now);
    // The login ended after the challenge without a proof (the client went, or did not answer
    // in time): no password was looked at, so the budget is not touched, but the source
    // counts it as a failure. A half-done login is not a free place to hold. The budget pays
    // only for proofs looked at (Failed); a login admitted and left half done owes it nothing.
    void Abandoned(const Ticket& ticket, TimePoint now);
    // The daemon itself let go of the login before its proof (pushed out of a full table of
    // logins under way): nothing is counted against anyone.
    void Dropped(const Ticket& ticket);

    // Whether the source has failures that are not forgotten yet.
    bool HasFailed(const std::string& source, TimePoint now) const;
    // Whether the source may not be taken as new: it has failed, abandoned a login or been
    // refused lately (or looks so to the filter of sources seen).
    bool Suspect(const std::string& source, TimePoint now) const;
    // Whether `user` logged in from `source` lately (a known address) and has not failed there
    // since: its logins are told apart from the rest of the address's.
    bool KnownInGoodStanding(const std::string& source, const std::string& user,
                             TimePoint now) const;
    // Whether some user logged in from `source` lately: a user of ours may be behind it.
    bool HasKnownUser(const std::string& source, TimePoint now) const;
    // The delay that follows the source's failures so far (zero for none).
    Duration Delay(const std::string& source, TimePoint now) const;
    size_t Tracked() const { return sources_.size(); }
    size_t Devices() const { return devices_.size(); }
    size_t Known() const { return known_.size(); }

    // Bounds of the memory an attacker with many addresses can make us use: beyond them the
    // quietest entries go.
    static constexpr size_t kMaxKnown = 1024;
    static constexpr size_t kMaxDevices = 4096;  // devices with failures; beyond, the quietest
    // The filter of sources seen: two generations of this many bits, each living one forget
    // period (256 KiB in all; about one in 5,000 new sources taken as seen after 20,000 seen,
    // one in 70 after 100,000).
    static constexpr size_t kSeenBits = size_t{1} << 20;
    // IPv6: /64s of one /48 that have failed before the /48 counts as one source.
    static constexpr size_t kWidenAfter = 8;

  private:
    struct Record {
        uint32_t failures = 0;
        TimePoint lastFailure{};
        uint32_t underWay = 0;  // admitted logins of a record with failures, not settled yet
        std::list<std::string>::iterator order{};  // its place in order_ (sources only)
    };
    struct KnownLogin {
        TimePoint lastLogin{};
        Record record;
    };

    void Refill(TimePoint now);
    void Spend();
    Duration BudgetWait() const;
    void Count(const Ticket& t, TimePoint now);
    std::string Key(const std::string& source, TimePoint now) const;
    void CountWide(const std::string& key, int change, TimePoint now);
    bool Expired(const Record& r, TimePoint now) const;
    Duration DelayOf(const Record& r) const;
    // The wait a record imposes: the rest of its delay, and one login at a time.
    Duration RecordWait(const Record& r, TimePoint now) const;
    Record& SourceRecord(const std::string& source);
    void EraseSource(std::unordered_map<std::string, Record>::iterator it);
    KnownLogin* FindKnown(const std::string& source, const std::string& user, TimePoint now);
    static std::string KnownKey(const std::string& source, const std::string& user);
    void EraseKnown(std::map<std::string, KnownLogin>::iterator it);

    ThrottleSettings settings_;
    std::unordered_map<std::string, Record> sources_;
    // The sources by their last failure, quietest first: the one to drop when the table is
    // full, found without a search (a flood from many addresses costs no more per login).
    std::list<std::string> order_;
    std::map<std::string, KnownLogin> known_;
    std::unordered_map<std::string, Record> devices_;  // by credential id: only those that failed
    Record* DeviceRecord(const std::string& device, bool make);
    struct KnownSource {
        size_t users = 0;  // entries of known_ at the source
        TimePoint lastLogin{};
    };
    std::unordered_map<std::string, KnownSource> knownSources_;
    RecentFilter seen_;  // the sources seen, for one to two forget periods
    // IPv6 /48s: how many of their /64s the table holds, and those that count as one source
    // (with when they were last widened).
    std::unordered_map<std::string, size_t> slash64s_;
    std::map<std::string, TimePoint> wide_;
    double tokens_;  // failures the budget allows now; below zero: owed
    TimePoint refilled_{};
    bool started_ = false;
};

}  // namespace kes::dvrd
