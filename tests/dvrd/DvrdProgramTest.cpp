// kestrune-dvrd as a program: adduser through standard input, then run, serve a login, and
// stop cleanly on SIGTERM and SIGINT. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "dvr/Tls.h"

extern char** environ;

namespace kes {
namespace {

// A bound for what a started program does in a fraction of a second, generous for a loaded
// machine running sanitized builds.
constexpr int kWaitMs = 30000;
// The login here costs what adduser writes (600,000 iterations, a quarter of a second of the
// client's CPU), which a loaded machine stretches: both sides wait for it this long.
constexpr uint32_t kLoginWaitMs = 60000;

class Program {
  public:
    // Starts the daemon with the given arguments; its stdin and stderr are pipes of ours.
    explicit Program(const std::vector<std::string>& args) {
        int in[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        std::string binary = KES_DVRD_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(err[1]);
        stdin_ = in[1];
        stderr_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
        if (stderr_ >= 0) close(stderr_);
    }
    bool Started() const { return pid_ > 0; }
    // A program that ends before it reads (a refusal) leaves a pipe without a reader: that
    // write fails with EPIPE instead of ending the test with SIGPIPE.
    void Type(const std::string& text) {
        static const bool kPipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)kPipeSignalIgnored;
        (void)!write(stdin_, text.data(), text.size());
        close(stdin_);
        stdin_ = -1;
    }
    // Reads standard error until `needle` shows up or the wait ends; returns all read so far.
    std::string ReadUntil(const std::string& needle) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (err_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{stderr_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t n = read(stderr_, buffer, sizeof buffer);
            if (n <= 0) break;
            err_.append(buffer, static_cast<size_t>(n));
        }
        return err_;
    }
    // The exit status, or -1 when it has not ended within the wait.
    int Wait() {
        for (int waited = 0; waited < kWaitMs; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stderr_ = -1;
    bool exited_ = false;
    std::string err_;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(DvrdProgram, AddUserThenServeAndStopOnSignals) {
    char folder[] = "/tmp/kes-dvrd-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/dvrd.toml";
    const std::string password = "s3cret-Pw";

    {
        Program add({"adduser", "--config", config, "admin"});
        ASSERT_TRUE(add.Started());
        add.Type(password + "\n");
        EXPECT_EQ(add.Wait(), 0) << add.ReadUntil("\n");
    }
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ReadFile(config);
    EXPECT_NE(text.find("admin = \"SCRAM-SHA-256$"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos);
    std::ofstream(config, std::ios::app)
        << "\n[listen]\naddress = \"127.0.0.1\"\nport = 0\n\n[link]\nlogin_timeout_ms = "
        << kLoginWaitMs
        << "\n\n[[port]]\nnumber = 2\n"
           "cameras = [\"id=1,type=B,form=A\"]\n";

    // The first run makes the TLS key next to the configuration; the second keeps it, so the
    // pin taken from the first still holds.
    const std::string certFile = std::string(folder) + "/dvrd-cert.pem";
    const std::string keyFile = std::string(folder) + "/dvrd-key.pem";
    std::string pinned;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // The second run finds the verifiers readable by others, and says so.
        const bool readable = signal == SIGINT;
        if (readable) {
            ASSERT_EQ(chmod(config.c_str(), 0644), 0);
        }
        Program run({"run", "--config", config});
        ASSERT_TRUE(run.Started());
        const std::string marker = "listening on 127.0.0.1 port ";
        const std::string started = run.ReadUntil(marker);
        const size_t at = started.find(marker);
        ASSERT_NE(at, std::string::npos) << started;
        const auto port = static_cast<uint16_t>(std::atoi(started.c_str() + at + marker.size()));

        if (pinned.empty()) {
            pinned = tls::FingerprintOfPem(ReadFile(certFile));
            ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        test::EventLog events;
        CTarnSerialPortCtrl ctrl(nullptr, link::Timings{kLoginWaitMs});
        DvrKeyTrust trust;
        trust.expected = pinned;
        ctrl.SetKeyTrust(trust);
        ctrl.SetEventSink(&events);
        ctrl.Login("127.0.0.1", port, "admin", password);
        ctrl.OpenSerialPort({2, 6, 3, 0, 0});
        EXPECT_TRUE(events.WaitCode("S4"));

        kill(run.Pid(), signal);
        EXPECT_EQ(run.Wait(), 0);
        EXPECT_TRUE(events.WaitCode("S2"));  // the DVR closed the link
        const std::string log = run.ReadUntil("stopped");
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
        EXPECT_EQ(
            log.find("(mode 0644) is readable by its group or by others") != std::string::npos,
            readable)
            << log;
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        EXPECT_EQ(log.find("SCRAM-SHA-256$"), std::string::npos) << log;
    }
    unlink(config.c_str());
    unlink(certFile.c_str());
    unlink(keyFile.c_str());
    rmdir(folder);
}

// Files that hold secrets: a TLS key others may read stops run (with how to fix it), and a
// configuration with a second name is not replaced by adduser (the other name would keep the
// old users).
TEST(DvrdProgram, RefusesAnExposedKeyAndAHardLinkedConfiguration) {
    char folder[] = "/tmp/kes-dvrd-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/dvrd.toml";
    const std::string other = std::string(folder) + "/other-name.toml";
    const std::string keyFile = std::string(folder) + "/dvrd-key.pem";
    std::ofstream(config) << "[listen]\naddress = \"127.0.0.1\"\nport = 0\n";
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    ASSERT_EQ(::link(config.c_str(), other.c_str()), 0);
    {
        Program add({"adduser", "--config", config, "admin"});
        ASSERT_TRUE(add.Started());
        add.Type("s3cret-Pw\n");
        EXPECT_EQ(add.Wait(), 1);
        EXPECT_NE(add.ReadUntil("hard links").find("has 2 names (hard links)"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(config).find("admin"), std::string::npos);
    unlink(other.c_str());

    {
        Program first({"fingerprint", "--config", config});  // makes the key, mode 0600
        ASSERT_TRUE(first.Started());
        EXPECT_EQ(first.Wait(), 0);
    }
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);
    Program run({"run", "--config", config});
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);
    const std::string log = run.ReadUntil("chmod 600");
    EXPECT_NE(log.find("The TLS key " + keyFile + " (mode 0644)"), std::string::npos) << log;
    EXPECT_NE(log.find("chmod 600 " + keyFile), std::string::npos) << log;
    std::filesystem::remove_all(folder);
}

// Root adds a user to the packaged configuration, which belongs to the daemon's user: the
// rewritten file must stay that user's, or the service can no longer read it.
TEST(DvrdProgram, AddUserKeepsTheOwnerOfAnExistingFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    char folder[] = "/tmp/kes-dvrd-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/dvrd.toml";
    std::ofstream(config) << "[listen]\nport = 0\n";
    constexpr uid_t kOwner = 4321;
    constexpr gid_t kGroup = 4322;
    ASSERT_EQ(chown(config.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);

    Program add({"adduser", "--config", config, "admin"});
    ASSERT_TRUE(add.Started());
    add.Type("s3cret-Pw\n");
    EXPECT_EQ(add.Wait(), 0) << add.ReadUntil("\n");
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(config).find("admin = \"SCRAM-SHA-256$"), std::string::npos);
    unlink(config.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace kes
