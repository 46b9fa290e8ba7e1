/*
 * Checks how a camera ID is read from list text, and how a search clears the ID list and fills it
 * again. One fake serves as both the search controls and the worker's window, and logs some calls
 * so that their order can be compared. Starting the worker only adds a log entry, so the test
 * calls SearchThread itself after OnSearch and can inspect the session state in between.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/CameraSearch.h"

namespace kes {
namespace {

TEST(CameraSearch, IdFromTheEntryText) {
    // Only leading digits count: "12ab" gives 12, while " 5" gives 0 because a leading space is
    // not skipped.
    const std::pair<const char*, int> cases[] = {
        {"1", 1}, {"200", 200}, {"255", 255}, {"CH7", 0}, {"", 0}, {"12ab", 12}, {" 5", 0},
    };
    for (const auto& [text, id] : cases) {
        SessionState s;
        OnSelchangeRs485Id(s, text);
        EXPECT_EQ(s.m_Rs485Id, id) << text;
    }
}

// The ID list and the Search button, on the UI thread; the worker reaches them through
// RunOnUi, which runs inline here.
class FakeSearchUi : public SearchUi, public WorkerWindow {
  public:
    void UpdateControls(bool save) override { log.push_back(save ? "save" : "load"); }
    void ResetIdList() override {
        list.clear();
        selected = -1;
    }
    void AddId(const std::string& text) override { list.push_back(text); }
    void SelectId(int index) override { selected = index; }
    std::string SelectedIdText() override {
        // No selection (-1) or an index past the list gives empty text, which the cases above read
        // as ID 0.
        return selected >= 0 && selected < static_cast<int>(list.size()) ? list[selected] : "";
    }
    void EnableSearchButton(bool enable) override { searchEnabled = enable; }
    void StartSearchThread() override { log.push_back("start"); }

    void RunOnUi(const std::function<void()>& fn) override { fn(); }
    void EnableControl(int, bool) override {}
    void SetProgress(int) override {}
    void ShowMessage(const std::string&) override {}

    std::vector<std::string> list = {"1", "2", "3"};
    int selected = 2;
    bool searchEnabled = true;
    std::vector<std::string> log;
};

TEST(CameraSearch, NeedsTheDvrLink) {
    SessionState s;
    s.m_DvrConnected = 1;  // port not open
    s.m_Rs485Id = 3;
    FakeSearchUi ui;
    EXPECT_FALSE(OnSearch(s, ui));
    EXPECT_TRUE(ui.log.empty());
    EXPECT_EQ(ui.list.size(), 3u);
    EXPECT_EQ(s.m_Rs485Id, 3);
    EXPECT_EQ(s.m_Searching, 0);
}

TEST(CameraSearch, LeavesTheSingleEntryOne) {
    SessionState s;
    s.m_DvrConnected = s.m_DvrPortOpen = 1;
    s.m_Rs485Id = 3;
    // ID 3 and 9600 differ from the 1 and 19200 expected at the end, so those checks fail if the
    // search leaves either value alone.
    s.m_LocalBaud = 9600;
    FakeSearchUi ui;
    ASSERT_TRUE(OnSearch(s, ui));
    EXPECT_EQ(ui.log, (std::vector<std::string>{"save", "start", "load"}));
    EXPECT_TRUE(ui.list.empty());
    EXPECT_EQ(s.m_Rs485Id, 0);
    EXPECT_EQ(s.m_Searching, 1);
    EXPECT_FALSE(ui.searchEnabled);

    SearchThread(s, ui, ui);
    EXPECT_EQ(ui.list, std::vector<std::string>{"1"});
    EXPECT_EQ(ui.selected, 0);
    EXPECT_EQ(s.m_Rs485Id, 1);
    EXPECT_EQ(s.m_Searching, 0);
    EXPECT_TRUE(ui.searchEnabled);
    EXPECT_EQ(s.m_LocalBaud, 19200);
}

}  // namespace
}  // namespace kes
