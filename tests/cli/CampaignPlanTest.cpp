// What a campaign's status and report make of the record: which camera was cut short, the time
// left by the download's plan, the plan read back, and a report that carries a camera's text as
// text (never as markup) and nothing from elsewhere.
#include <gtest/gtest.h>

#include "cli/CampaignPlan.h"

namespace kes::cli {
namespace {

// The runner and the start time reach the record only inside the note's text, so these tests also
// depend on NoteText writing a form that ViewCameras can read back.
record::CampaignCamera Row(int64_t cameraId, int id, const std::string& state, CameraNote note) {
    record::CampaignCamera row;
    row.campaignId = 1;
    row.cameraId = cameraId;
    row.place = {"SHA256:x", note.bus, "COM2", 0, id};
    row.state = state;
    row.note = NoteText(note);
    return row;
}

// The defaults, no runner and a start of 0, serve the rows that are waiting, done or failed; a row
// recorded as running passes both.
CameraNote Note(const std::string& bus, int position, const std::string& by = "",
                int64_t started = 0) {
    CameraNote n;
    n.bus = bus;
    n.position = position;
    n.by = by;
    n.startedMs = started;
    n.before = "Main - v1.2.3 ,   Loader - v1.0.4B";
    return n;
}

TEST(CampaignPlanTest, ACameraIsRunningOnlyWhileItsRunnerHoldsTheBus) {
    const int64_t now = 1000000;
    struct Case {
        const char* what;
        std::vector<record::BusLease> leases;
        const char* shown;
    };
    // Only the lease differs between the cases. A lease counts for the camera when it is on the
    // camera's bus, is held by the runner named in the note and ends after now; one that ended 1
    // ms ago no longer does.
    const Case cases[] = {
        {"its runner holds the bus", {{1, "north", "A", now + 5000}}, kCameraRunning},
        {"no lease: its runner let go or vanished", {}, kCameraCutShort},
        {"its runner's lease ran out", {{1, "north", "A", now - 1}}, kCameraCutShort},
        {"another runner holds the bus now", {{1, "north", "B", now + 5000}}, kCameraCutShort},
    };
    for (const Case& c : cases) {
        // The record says running in every case, so a result of cut short can come only from
        // comparing the note with the leases.
        const auto views =
            ViewCameras({Row(1, 1, kCameraRunning, Note("north", 0, "A", now))}, c.leases, now);
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].state, c.shown) << c.what;
    }
}

TEST(CampaignPlanTest, TimeLeftIsTheLongestBusByTheDownloadsPlan) {
    CampaignPlan plan;
    plan.cameraMs = 10000;
    plan.jobs = 4;
    const int64_t now = 50000;
    // South has no lease, so its camera 1, recorded as running by "gone", counts as cut short.
    const std::vector<record::BusLease> leases{{1, "north", "A", now + 60000}};
    // north: one running for 4 s of its 10 s, two waiting; south: one cut short, one done.
    const auto views = ViewCameras(
        {Row(1, 1, kCameraRunning, Note("north", 0, "A", now - 4000)),
         Row(2, 2, kCameraWaiting, Note("north", 1)), Row(3, 3, kCameraWaiting, Note("north", 2)),
         Row(4, 1, kCameraRunning, Note("south", 1000, "gone", now - 9000)),
         Row(5, 2, kCameraDone, Note("south", 1001))},
        leases, now);
    const CampaignSummary s = Summarise(plan, views, now);
    // North needs 10000 - 4000 = 6000 ms for the running camera and 2 * 10000 for the waiting
    // ones, 26000 in all. South needs 10000, and with 4 jobs both buses run side by side, so the
    // longer one decides.
    EXPECT_EQ(s.msLeft, 6000 + 2 * 10000);
    EXPECT_EQ(s.counts.at(kCameraCutShort), 1);
    EXPECT_EQ(s.counts.at(kCameraWaiting), 2);
    // One bus at a time: every bus's time, one after another.
    plan.jobs = 1;
    // The camera cut short on south counts with its full 10000 ms: the 9000 ms since its start are
    // not taken off, as its download has to begin again. The sum is 36000.
    EXPECT_EQ(Summarise(plan, views, now).msLeft, 26000 + 10000);
}

TEST(CampaignPlanTest, APlanReadsBackAsItWasWritten) {
    CampaignPlan plan;
    plan.image = "/srv/R2460B_V02.bin";
    plan.imageSize = 5000;
    plan.canary = 2;
    plan.maxFailures = 3;
    plan.cameraMs = 9000;
    // One bus to be scanned and one with listed IDs, so that both forms of a bus go through the
    // text.
    PlanBus scanned;
    scanned.key = "north";
    scanned.target.address = "10.1.2.3";
    scanned.scan = true;
    PlanBus listed;
    listed.key = "lobby";
    listed.target.address = "dvr-lobby:8080";
    listed.target.connect.dvrPort = "CoC";
    listed.target.connect.channel = 3;
    listed.target.connect.ids = {1};
    listed.target.passwordFile = "/etc/kestrune/lobby.pw";
    plan.buses = {scanned, listed};
    CampaignPlan back;
    std::string error;
    ASSERT_TRUE(ParsePlan(PlanText(plan), &back, &error)) << error;
    ASSERT_EQ(back.buses.size(), 2u);
    EXPECT_TRUE(back.buses[0].scan);
    EXPECT_FALSE(back.buses[1].scan);
    EXPECT_EQ(back.buses[1].target.connect.channel, 3);
    EXPECT_EQ(back.buses[1].target.passwordFile, "/etc/kestrune/lobby.pw");
    EXPECT_EQ(back.canary, 2);
    EXPECT_EQ(back.maxFailures, 3);
    // Well-formed JSON is not enough: a bus with nothing but its key is refused. Text that is not
    // JSON gives false as well.
    EXPECT_FALSE(ParsePlan("{\"buses\": [{\"key\": \"x\"}]}", &back, &error));
    EXPECT_FALSE(ParsePlan("not json", &back, &error));
}

TEST(CampaignPlanTest, TheReportShowsACamerasTextAsTextWithNothingFromElsewhere) {
    CampaignPlan plan;
    PlanBus bus;
    // The bus key comes from the plan and not from a camera, yet it needs the same escaping.
    bus.key = "<north>";
    bus.target.address = "10.1.2.3";
    plan.buses = {bus};
    record::Campaign campaign;
    campaign.name = "spring";
    campaign.state = "stopped: canary camera 1 at <north> failed";
    CameraNote hostile = Note("<north>", 0);
    hostile.before = "Main - v<img src=x onerror=alert(1)> ,   Loader - v1.0.4B";
    hostile.reason = "refused \"it\" & more";
    // No leases and a clock of 0 are enough here, since neither row is recorded as running.
    const auto views = ViewCameras(
        {Row(1, 1, kCameraFailed, hostile), Row(2, 2, kCameraDone, Note("<north>", 1))}, {}, 0);
    const std::string html = ReportHtml(campaign, plan, views, 0);
    // Only the opening bracket makes a tag, so the words of the hostile text may stay in the page
    // once it is escaped.
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("href="), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("&quot;it&quot; &amp; more"), std::string::npos);
    // The report's own drawing must remain markup; escaping the whole page would fail here.
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("&lt;north&gt;"), std::string::npos);
}

}  // namespace
}  // namespace kes::cli
