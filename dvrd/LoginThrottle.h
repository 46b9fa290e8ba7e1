// How fast logins may fail. Per source (an IPv4 address, or an IPv6 /64) a delay after each
// failed login, doubled per failure up to a cap and forgotten after a quiet period; over all
// sources a budget of failures per second. A login that may not go on now is refused at once
// with the time after which it may, so a guesser never holds a place while it waits.
//
// The budget slows only sources that have failed: a source without failures, and a user
// logging in from a source it logged in from recently (a known address), always have their
// proof looked at. Their failures still draw on the budget, even below zero, so the sources
// that have failed wait the longer and the long-run rate of failures stays at the budget's.
// Time is passed in, so the rules run the same in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace kes::dvrd {

struct ThrottleSettings {
    uint32_t delayMs = 1000;                // after the first failed login from a source
    uint32_t maxDelayMs = 30000;            // the delay doubles per failure up to this
    uint32_t forgetAfterMs = 600000;        // a source without failures this long starts afresh
    uint32_t maxFailuresPerSecond = 10;     // all sources together
    uint32_t knownAddressMs = 2592000000u;  // a user's good login keeps its source known (30 d)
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
        std::string source;
        std::string user;
        bool known = false;    // by its known address: its own delays, outside the budget
        bool counted = false;  // counted in its record's logins under way
    };
    struct Admission {
        std::optional<Ticket> ticket;  // empty: refused for now
        Duration retryAfter{0};        // when refused: try again after this long
    };

    explicit LoginThrottle(ThrottleSettings settings);

    // A login of `user` from `source` has reached its proof: may it go on?
    Admission Admit(const std::string& source, const std::string& user, TimePoint now);
    // The proof was wrong (or bound to another certificate).
    void Failed(const Ticket& ticket, TimePoint now);
    // The proof was right: the source's failures are forgotten and the address becomes known.
    void Succeeded(const Ticket& ticket, TimePoint now);
    // No proof was looked at (the client went, or sent no proper one): nothing is counted.
    void Abandoned(const Ticket& ticket, TimePoint now);

    // Whether the source has failures that are not forgotten yet.
    bool HasFailed(const std::string& source, TimePoint now) const;
    // The delay that follows the source's failures so far (zero for none).
    Duration Delay(const std::string& source, TimePoint now) const;
    size_t Tracked() const { return sources_.size(); }
    size_t Known() const { return known_.size(); }

    // Bounds of the memory an attacker with many addresses can make us use: beyond them the
    // quietest entries go.
    static constexpr size_t kMaxTracked = 16384;
    static constexpr size_t kMaxKnown = 1024;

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
    void Refund();
    bool Expired(const Record& r, TimePoint now) const;
    Duration DelayOf(const Record& r) const;
    // The wait a record imposes: the rest of its delay, and one login at a time.
    Duration RecordWait(const Record& r, TimePoint now) const;
    Record& SourceRecord(const std::string& source);
    void EraseSource(std::unordered_map<std::string, Record>::iterator it);
    KnownLogin* FindKnown(const std::string& source, const std::string& user, TimePoint now);
    static std::string KnownKey(const std::string& source, const std::string& user);

    ThrottleSettings settings_;
    std::unordered_map<std::string, Record> sources_;
    // The sources by their last failure, quietest first: the one to drop when the table is
    // full, found without a search (a flood from many addresses costs no more per login).
    std::list<std::string> order_;
    std::map<std::string, KnownLogin> known_;
    double tokens_;  // failures the budget allows now; below zero: owed
    TimePoint refilled_{};
    bool started_ = false;
};

}  // namespace kes::dvrd
