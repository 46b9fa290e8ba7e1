// The scan's resolver driven over a simulated bus in virtual time: which cameras it finds when
// answers come late, at times that differ from ask to ask, or from nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "camera/ScanResolver.h"

namespace kes {
namespace {

struct SimCamera {
    std::string text;
    std::vector<uint32_t> delays;  // per ask, the last holding for the asks after it
};

struct Due {
    uint64_t atMs;
    std::string text;
};

struct Outcome {
    std::vector<int> found;
    std::vector<std::string> notes;
    uint64_t unexplained = 0;
};

// Runs the resolver to its end. unasked: texts that come at these times whoever was asked.
Outcome Drive(const std::map<int, SimCamera>& cameras, int from, int to,
              std::vector<Due> unasked = {}) {
    ScanResolver::Options options;
    options.from = from;
    options.to = to;
    ScanResolver resolver(options);
    std::map<int, size_t> asks;
    std::vector<Due> due = std::move(unasked);
    uint64_t now = 1000;
    Outcome out;
    for (auto step = resolver.Next(); step.what != ScanResolver::Do::kDone;
         step = resolver.Next()) {
        const uint64_t asked = now;
        if (step.what == ScanResolver::Do::kAsk) {
            if (const auto it = cameras.find(step.id); it != cameras.end()) {
                const auto& d = it->second.delays;
                const size_t k = std::min(asks[step.id]++, d.size() - 1);
                due.push_back({now + d[k], it->second.text});
            }
        }
        // The earliest text due within the window ends it; one due before the ask is gone.
        std::erase_if(due, [&](const Due& x) { return x.atMs < now; });
        const auto first = std::min_element(
            due.begin(), due.end(), [](const Due& a, const Due& b) { return a.atMs < b.atMs; });
        std::string text;
        if (first != due.end() && first->atMs <= now + step.windowMs) {
            text = first->text;
            now = first->atMs;
            due.erase(first);
        } else {
            now += step.windowMs;
        }
        resolver.Took(text, 1, asked, now);
        for (auto& n : resolver.TakeNotes()) out.notes.push_back(n);
    }
    for (const auto& [id, camera] : resolver.Cameras()) out.found.push_back(id);
    out.unexplained = resolver.UnexplainedMs();
    return out;
}

bool AnyNoteHas(const Outcome& o, const std::string& part) {
    return std::any_of(o.notes.begin(), o.notes.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

TEST(ScanResolver, PlacesEveryAnswerWithItsSender) {
    const struct {
        const char* name;
        std::map<int, SimCamera> cameras;
        int to;
        std::vector<int> found;
        const char* note;
    } rows[] = {
        {"on time", {{2, {"A", {20}}}}, 3, {2}, ""},
        {"late, in the next ID's window", {{2, {"A", {150}}}}, 3, {2}, "in ID 3's window"},
        {"late from ID 1", {{1, {"A", {150}}}}, 3, {1}, "Camera 1 answered 150 ms"},
        {"after the last window", {{1, {"A", {500}}}}, 1, {1}, "after the last ID's window"},
        // Its answer time varies by more than the window between two asks.
        {"slow, then quick", {{1, {"A", {250, 30}}}}, 4, {1}, "Camera 1 answered 30 ms"},
        {"quick camera and a late one",
         {{1, {"A", {20}}}, {3, {"B", {180}}}},
         5,
         {1, 3},
         "Camera 3 answered 180 ms"},
        // The re-ask waits the whole version wait: a loaded link's slow answer is still its.
        {"late, and later again", {{2, {"A", {200, 1900}}}}, 3, {2}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = Drive(row.cameras, 1, row.to);
        EXPECT_EQ(o.found, row.found);
        EXPECT_EQ(o.unexplained, 0u);
        if (*row.note) {
            EXPECT_TRUE(AnyNoteHas(o, row.note)) << ::testing::PrintToString(o.notes);
        }
    }
}

TEST(ScanResolver, BlamesNoEarlierIdWhereThereIsNone) {
    // A text in ID 1's window that ID 1 does not give: nobody was asked before it.
    const Outcome o = Drive({}, 1, 2, {{1050, "A"}});
    EXPECT_TRUE(o.found.empty());
    EXPECT_FALSE(AnyNoteHas(o, "earlier ID")) << ::testing::PrintToString(o.notes);
    EXPECT_TRUE(AnyNoteHas(o, "no ID was asked before it"));
    EXPECT_NE(o.unexplained, 0u);
}

}  // namespace
}  // namespace kes
