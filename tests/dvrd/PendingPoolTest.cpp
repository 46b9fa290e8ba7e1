// The pool of connections that have not logged in: which connection goes when a new one comes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dvrd/PendingPool.h"

namespace kes::dvrd {
namespace {

TEST(PendingPool, NewcomerNeverGoesAndTheVictimIsByRank) {
    PendingPool pool({6, 3});
    std::set<std::string> suspects;
    const auto suspect = [&](const std::string& s) { return suspects.contains(s); };
    EXPECT_FALSE(pool.Victim("a", suspect));
    pool.Add(1, "a");
    pool.Add(2, "a");
    pool.Add(3, "a");
    // Its own limit: the address gives up its oldest.
    EXPECT_EQ(pool.Victim("a", suspect), 1u);
    pool.Add(4, "b");
    pool.Add(5, "b");
    pool.Add(6, "c");
    // Full: the address holding the most (its half-done logins as any other).
    EXPECT_EQ(pool.Victim("d", suspect), 1u);
    // A suspect source first, however little it holds...
    suspects.insert("c");
    EXPECT_EQ(pool.Victim("d", suspect), 6u);
    suspects.clear();
    // ... and among equals the oldest: never a newcomer's place.
    pool.Remove(1);
    pool.Add(7, "b");
    EXPECT_EQ(pool.Victim("d", suspect), 4u);
    pool.Remove(4);
    pool.Add(8, "d");
    EXPECT_EQ(pool.Victim("e", suspect), 2u);
    EXPECT_EQ(pool.Held("b"), 2u);
    pool.Remove(99);  // unknown: ignored
    EXPECT_EQ(pool.Size(), 6u);
}

}  // namespace
}  // namespace kes::dvrd
