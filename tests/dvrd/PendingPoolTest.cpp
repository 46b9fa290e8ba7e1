// The pool of connections that have not logged in: which connection goes when a new one comes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dvrd/PendingPool.h"

namespace kes::dvrd {
namespace {

struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, std::string>> held;  // in the order of arrival
    std::set<std::string> suspects;
    std::string newcomer;
    std::optional<uint64_t> victim;
};

TEST(PendingPool, TheVictimIsBySuspicionThenWhatItsPartyHoldsThenAgeAndNeverTheNewcomer) {
    // A pool of 6, 3 per party.
    const std::vector<Case> cases = {
        {"room left", {{1, "a"}, {2, "b"}}, {}, "c", std::nullopt},
        {"its own limit: its own oldest, though the pool has room",
         {{1, "b"}, {2, "a"}, {3, "a"}, {4, "a"}},
         {},
         "a",
         2},
        {"full: the party that holds the most, its oldest",
         {{1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}, {5, "b"}, {6, "d"}},
         {},
         "e",
         2},
        {"a suspect party goes first, however little it holds and however new",
         {{1, "b"}, {2, "b"}, {3, "b"}, {4, "c"}, {5, "d"}, {6, "a"}},
         {"a"},
         "f",
         6},
        {"among suspect parties, the one that holds the most",
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "c"}, {5, "d"}, {6, "e"}},
         {"a", "c", "d"},
         "f",
         3},
        // One machine's parallel logins have given no cause: proven guessers go first.
        {"a user's parallel logins before single guessers",
         {{1, "tech"}, {2, "tech"}, {3, "tech"}, {4, "g1"}, {5, "g2"}, {6, "g3"}},
         {"g1", "g2", "g3"},
         "g4",
         4},
        {"holding equally and none suspect: the oldest",
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}},
         {},
         "g",
         1},
        // The flood of single guessers: a user from a fresh address holds one place, as each
        // guesser does, but has given no cause, so a guesser goes, oldest first.
        {"a fresh user among single guessers",
         {{1, "user"}, {2, "g1"}, {3, "g2"}, {4, "g3"}, {5, "g4"}, {6, "g5"}},
         {"g1", "g2", "g3", "g4", "g5"},
         "g6",
         2},
        // The user behind a guesser's address, once its login named it: a party of its own in
        // good standing; the address's own party is suspect and goes first.
        {"a known user behind a guesser's address",
         {{1, "admin\nshared"}, {2, "g1"}, {3, "shared"}, {4, "g2"}, {5, "g3"}, {6, "g4"}},
         {"shared", "g1", "g2", "g3", "g4"},
         "shared",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingPool pool({6, 3});
        for (const auto& [id, party] : c.held) pool.Add(id, party);
        const auto suspect = [&](const std::string& p) { return c.suspects.contains(p); };
        EXPECT_EQ(pool.Victim(c.newcomer, suspect), c.victim);
    }
}

// The console names idle connections suspect one by one, and its logins under way let the
// newest of equals go, so a person's young entry outlives a flood's.
TEST(PendingPool, SuspectConnectionsGoFirstAndNewestFirstTurnsTheTies) {
    const auto none = [](const std::string&) { return false; };
    const auto idle = [](uint64_t id) { return id == 3 || id == 5; };
    PendingPool pool({5, 3});
    for (const auto& [id, party] : std::vector<std::pair<uint64_t, std::string>>{
             {1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}, {5, "a"}}) {
        pool.Add(id, party);
    }
    EXPECT_EQ(pool.Victim("d", none, idle), 3u);  // idle, of the party holding most
    EXPECT_EQ(pool.Victim("d", none), 1u);        // without: of those holding most, the oldest
    pool.Add(6, "a");
    EXPECT_EQ(pool.Victim("a", none, idle), 5u);  // at its own limit: its own idle one
    EXPECT_EQ(pool.Victim("a", none), 1u);

    PendingPool logins({3, 3, true});
    logins.Add(1, "person");
    logins.Add(2, "f1");
    logins.Add(3, "f2");
    EXPECT_EQ(logins.Victim("f3", none), 3u);
}

TEST(PendingPool, AConnectionMovedToAnotherPartyCountsThereWithItsAge) {
    PendingPool pool({4, 2});
    pool.Add(1, "shared");
    pool.Add(2, "shared");
    pool.Add(3, "b");
    // The oldest of the address names a user known there.
    pool.Move(1, "admin\nshared");
    EXPECT_EQ(pool.Held("shared"), 1u);
    EXPECT_EQ(pool.Held("admin\nshared"), 1u);
    EXPECT_FALSE(pool.Victim("shared", nullptr));  // the address is below its limit again
    pool.Add(4, "shared");
    // The address's own limit takes its own oldest, not the user's, though the user's is older.
    EXPECT_EQ(pool.Victim("shared", nullptr), 2u);
    pool.Remove(2);
    pool.Add(5, "c");
    // Full, every party holds one: the oldest, which the move did not make younger.
    EXPECT_EQ(pool.Victim("d", nullptr), 1u);
    pool.Move(99, "x");  // unknown: ignored
    pool.Remove(99);
    pool.Remove(1);
    EXPECT_EQ(pool.Held("admin\nshared"), 0u);
    EXPECT_EQ(pool.Size(), 3u);
}

TEST(PendingPool, APartyPushedOutIsRememberedForAWhile) {
    using std::chrono::seconds;
    const PendingPool::TimePoint t{seconds(1000)};
    PendingPool pool({4, 2});
    pool.Add(1, "a");
    pool.Add(2, "b");
    pool.PushOut(1, t);
    pool.PushOut(99, t);  // unknown: ignored
    EXPECT_EQ(pool.Size(), 1u);
    EXPECT_EQ(pool.Held("a"), 0u);
    EXPECT_TRUE(pool.PushedOutLately("a", t + seconds(59)));
    EXPECT_FALSE(pool.PushedOutLately("b", t));
    EXPECT_FALSE(pool.PushedOutLately("a", t + 2 * PendingPool::kPushedOutMemory));
}

}  // namespace
}  // namespace kes::dvrd
