// The team's record on a real PostgreSQL 15, started for this suite in a temporary folder with a
// Unix socket of its own, and stopped at its end: the schema made on first open, the campaign
// rows, and the bus leases (one holder at a time, taken again once run out, and taken once when
// four runners reach for every bus at the same moment).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "record/Schema.h"
#include "record/TeamRecord.h"

namespace kes::record {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin";

// A port number nobody listens on: it names the server's socket file.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

class PostgresServer {
  public:
    // Empty when it started; else why not (the suite skips with it).
    std::string Start() {
        if (!std::filesystem::exists(kBin + "/initdb"))
            return "PostgreSQL 15 is not installed (" + kBin +
                   "/initdb is missing); scripts/setup.sh installs postgresql-15";
        char name[] = "/tmp/kes-pg-XXXXXX";
        if (!mkdtemp(name)) return "cannot make a temporary folder";
        dir_ = name;
        std::filesystem::create_directory(dir_ + "/socket");
        if (geteuid() == 0) {
            // The server refuses to run as root: it runs as Debian's unprivileged postgres.
            const passwd* pg = getpwnam("postgres");
            if (!pg) return "running as root, and there is no user postgres to run the server as";
            for (const std::string& p : {dir_, dir_ + "/socket"})
                if (chown(p.c_str(), pg->pw_uid, pg->pw_gid) != 0) return "cannot chown " + p;
            as_ = "runuser -u postgres -- ";
        }
        port_ = FreePort();
        const std::string quiet = " >" + dir_ + "/setup.log 2>&1";
        if (!Run(kBin + "/initdb -D " + dir_ + "/data -U postgres -A trust -E UTF8 --no-sync" +
                 quiet))
            return "initdb failed (" + dir_ + "/setup.log)";
        if (!Run(kBin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"" +
                 "-c listen_addresses='' -k " + dir_ + "/socket -p " + std::to_string(port_) +
                 " -c fsync=off\" start" + quiet))
            return "the server did not start (" + dir_ + "/server.log)";
        started_ = true;
        if (!Psql("CREATE ROLE kestrune LOGIN") || !Psql("CREATE DATABASE kestrune OWNER kestrune"))
            return "cannot make the test's role and database";
        return {};
    }
    ~PostgresServer() {
        if (started_)
            Run(kBin + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string Url() const {
        return "postgresql://kestrune@/kestrune?host=" + dir_ +
               "/socket&port=" + std::to_string(port_);
    }

  private:
    bool Run(const std::string& command) { return std::system((as_ + command).c_str()) == 0; }
    bool Psql(const std::string& sql) {
        return Run(kBin + "/psql -X -q -h " + dir_ + "/socket -p " + std::to_string(port_) +
                   " -U postgres -d postgres -c \"" + sql + "\" >/dev/null");
    }
    std::string dir_;
    std::string as_;
    int port_ = 0;
    bool started_ = false;
};

class PostgresRecordTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new PostgresServer;
        problem_ = server_->Start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) GTEST_SKIP() << problem_;
    }
    static std::unique_ptr<RecordStore> Open() {
        RecordStatus status;
        auto store = OpenRecordAt(server_->Url(), &status);
        EXPECT_TRUE(store) << status.error;
        return store;
    }
    // A campaign of its own for each test.
    static int64_t NewCampaign(RecordStore& store, const std::string& name) {
        Campaign c;
        c.name = name;
        c.imageName = "R2460B_V02.bin";
        c.imageSha256 = std::string(64, 'b');
        c.state = "planning";
        c.plan = "{}";
        c.createdMs = NowUtcMs();
        int64_t id = 0;
        EXPECT_TRUE(store.AddCampaign(c, &id).ok());
        return id;
    }

    static PostgresServer* server_;
    static std::string problem_;
};

PostgresServer* PostgresRecordTest::server_ = nullptr;
std::string PostgresRecordTest::problem_;

TEST_F(PostgresRecordTest, MakesItsSchemaOnceAndKeepsCampaignsAndTheirCameras) {
    auto store = Open();
    ASSERT_TRUE(store);
    auto again = Open();  // a second laptop: the schema is there already
    ASSERT_TRUE(again);
    const int64_t id = NewCampaign(*store, "rows");
    const CameraPlace place{"SHA256:north", "north gate", "COM2", 0, 3};
    int64_t camera = 0, same = 0;
    ASSERT_TRUE(store->CameraAt(place, &camera).ok());
    ASSERT_TRUE(again->CameraAt(place, &same).ok());
    EXPECT_EQ(camera, same);
    CampaignCamera row{id, camera, {}, "waiting", 0, 0, "{\"bus\":\"north gate\"}", NowUtcMs()};
    ASSERT_TRUE(store->AddCampaignCamera(row).ok());
    row.state = "done";
    row.attempts = 1;
    ASSERT_TRUE(again->UpdateCampaignCamera(row).ok());
    ASSERT_TRUE(again->SetCampaignState(id, "stopped: why, with 'quotes'", NowUtcMs()).ok());

    std::vector<CampaignCamera> rows;
    ASSERT_TRUE(store->CampaignCameras(id, &rows).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "done");
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(rows[0].place.dvrName, "north gate");
    EXPECT_EQ(rows[0].place.rs485Id, 3);
    std::optional<Campaign> found;
    ASSERT_TRUE(store->GetCampaign("rows", &found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, "stopped: why, with 'quotes'");
    std::vector<Campaign> all;
    ASSERT_TRUE(store->CampaignList(&all).ok());
    EXPECT_FALSE(all.empty());
}

// The leases run on the server's clock: this waits out a short one for real.
TEST_F(PostgresRecordTest, ABusHasOneHolderUntilItsLeaseRunsOut) {
    auto a = Open(), b = Open();
    ASSERT_TRUE(a && b);
    const int64_t id = NewCampaign(*a, "lease");
    constexpr int64_t kLeaseMs = 1500;
    const auto take = [&](RecordStore& store, const char* holder) {
        const int64_t now = NowUtcMs();
        bool taken = false;
        EXPECT_TRUE(store.TakeBusLease({id, "north", holder, now + kLeaseMs}, now, &taken).ok());
        return taken;
    };
    EXPECT_TRUE(take(*a, "A"));
    EXPECT_FALSE(take(*b, "B"));
    EXPECT_TRUE(take(*a, "A")) << "its holder renews it";
    ASSERT_TRUE(b->ReleaseBusLease(id, "north", "B").ok());  // not B's: stays A's
    std::vector<BusLease> leases;
    ASSERT_TRUE(b->BusLeases(id, &leases).ok());
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].holder, "A");
    EXPECT_NEAR(static_cast<double>(leases[0].leaseUntilMs),
                static_cast<double>(NowUtcMs() + kLeaseMs), 1000.0);
    // A vanishes: once its lease has run out, B takes the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseMs + 500));
    EXPECT_TRUE(take(*b, "B"));
    EXPECT_FALSE(take(*a, "A")) << "a runner back from the dead does not get its bus back";
}

TEST_F(PostgresRecordTest, FourRunnersReachingForEveryBusTakeEachOnce) {
    auto setup = Open();
    ASSERT_TRUE(setup);
    const int64_t id = NewCampaign(*setup, "race");
    constexpr int kBuses = 32, kRunners = 4;
    std::mutex mutex;
    std::map<int, std::vector<int>> takers;
    std::atomic<int> ready{0};
    std::vector<std::thread> runners;
    for (int r = 0; r < kRunners; ++r) {
        runners.emplace_back([&, r] {
            auto store = Open();
            ++ready;
            while (ready.load() < kRunners) std::this_thread::yield();
            for (int bus = 0; bus < kBuses; ++bus) {
                bool taken = false;
                const int64_t now = NowUtcMs();
                const BusLease lease{id, "bus-" + std::to_string(bus),
                                     "runner-" + std::to_string(r), now + 60000};
                ASSERT_TRUE(store && store->TakeBusLease(lease, now, &taken).ok());
                if (!taken) continue;
                std::lock_guard lock(mutex);
                takers[bus].push_back(r);
            }
        });
    }
    for (auto& t : runners) t.join();
    ASSERT_EQ(takers.size(), static_cast<size_t>(kBuses));
    for (const auto& [bus, who] : takers) EXPECT_EQ(who.size(), 1u) << "bus " << bus;
}

TEST(PostgresUrlTest, AUrlWithAPasswordIsRefusedBeforeAnythingIsReached) {
    RecordStatus status;
    auto store = OpenRecordAt("postgresql://kestrune:secret@db.invalid/kestrune", &status);
    EXPECT_FALSE(store);
    EXPECT_NE(status.error.find("~/.pgpass"), std::string::npos) << status.error;
    EXPECT_EQ(status.error.find("secret"), std::string::npos) << status.error;
}

}  // namespace
}  // namespace kes::record
