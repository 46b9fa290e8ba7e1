// kestrune-camsim on a pseudo-terminal, driven through SerialDevice as the daemon drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "serial/SerialDevice.h"

// POSIX leaves this declaration to the program. Passing it on gives the child the environment of
// the test.
extern char** environ;

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 10000;  // generous bound for a loaded machine; passing runs take ms

// Runs the simulator as a child process with its standard output on a pipe. The object owns the
// process and the pipe's read end, and the destructor ends both even when a test stops early.
class CamsimProcess {
  public:
    explicit CamsimProcess(std::vector<std::string> args) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes
        // as its standard output.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        args.insert(args.begin(), KES_CAMSIM_BINARY);
        // These pointers lead into the strings of args, so args must not change between here and
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child must be the only holder of the write end, or reading would never see the end
        // of output after it exits.
        close(fds[1]);
        out_ = fds[0];
    }
    ~CamsimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // One line of its output, without the newline; empty when none came in time.
    std::string ReadLine() {
        // At most 100 rounds of up to 100 ms each. Text after the newline stays in pending_ for
        // the next call.
        for (int waited = 0; waited < kWaitMs; waited += 100) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[256];
                const ssize_t n = read(out_, buffer, sizeof buffer);
                // Zero means the child closed its output, so no further line can come.
                if (n <= 0) break;
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        return {};
    }

    // Sends SIGTERM; the exit status, or -1 when it did not end in time.
    int Stop() {
        kill(pid_, SIGTERM);
        for (int waited = 0; waited < kWaitMs; waited += 20) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped and its number may be reused, so the destructor must
                // not signal it.
                pid_ = -1;
                // Death by a signal gives 128 plus its number, 143 for SIGTERM. The tests expect
                // 0, so the simulator has to catch the signal and exit by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20000);
        }
        return -1;
    }

    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Stops early on a timeout or error, and may return more than was asked for, since a read takes up
// to 64 bytes. Comparing the whole result therefore catches both missing and surplus bytes.
Bytes ReadFor(SerialDevice& device, size_t want) {
    Bytes got;
    uint8_t buffer[64];
    while (got.size() < want) {
        const long n = device.Read(buffer, sizeof buffer, kWaitMs);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// A failed assertion leaves this helper, not the test that called it.
void Send(SerialDevice& device, const Bytes& bytes) {
    ASSERT_EQ(device.Write(bytes.data(), bytes.size()), long(bytes.size())) << device.LastError();
}

Bytes Frame(uint8_t cmd1, uint8_t cmd2, uint8_t data1 = 0, uint8_t data2 = 0) {
    const auto f = BuildCommandFrame(1, cmd1, cmd2, data1, data2);
    return Bytes(f.begin(), f.end());
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Sha256Hex(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TEST(CamsimOnPty, AnswersVersionAndReportsADownload) {
    char dirTemplate[] = "/tmp/kes-camsim-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    CamsimProcess camsim({"--pty", "--save-dir", dir});
    ASSERT_TRUE(camsim.Started());
    // The simulator prints its terminal's path first. Waiting for that line ensures that the
    // device exists before it is opened, and substr(4) drops the leading "pty ".
    const std::string first = camsim.ReadLine();
    ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;

    std::string error;
    auto device = SerialDevice::Open(first.substr(4), LineSettings{}, &error);
    ASSERT_TRUE(device) << error;

    Send(*device, Frame(0x90, 0x20));
    const std::string version = "1.2.31.0.4B";
    EXPECT_EQ(ReadFor(*device, version.size()), Bytes(version.begin(), version.end()));

    // The first seven bytes are exactly the version query sent above, checksum B1 included. During
    // a download they must be stored as data and not answered.
    const Bytes image = {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1, 0x00, 0x7F, 0x0A};
    uint8_t sum = 0;
    // The sum is kept modulo 256: these bytes add up to 0x2EA, so the trailer is 0xEA.
    for (uint8_t b : image) sum = uint8_t(sum + b);
    const Bytes ack = {0xFF, 0x01, 0x06, 0x07};
    // Each step waits for its acknowledgement before the next is sent. The fourth announces the
    // length, 10, and the fifth the address, 0x40 and 0x00, which the report shows as 0x4000.
    for (const Bytes& step : {Frame(0x90, 0x10), Frame(0x90, 0x30), Frame('H', 1),
                              Frame('X', 0, 0, uint8_t(image.size())), Frame('h', 0, 0x40, 0)}) {
        Send(*device, step);
        EXPECT_EQ(ReadFor(*device, 4), ack);
    }
    Send(*device, image);
    // The one acknowledgement read after the image belongs to this trailer, which completes the
    // download.
    Send(*device, {sum});
    EXPECT_EQ(ReadFor(*device, 4), ack);

    const std::string file = dir + "/camera1-1.bin";
    EXPECT_EQ(camsim.ReadLine(), "image camera=1 address=0x4000 length=10 accepted=yes sha256=" +
                                     Sha256Hex(image) + " file=" + file);
    std::ifstream saved(file, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(saved), {}), image);

    EXPECT_EQ(camsim.Stop(), 0);
    // The file goes first because rmdir removes only an empty folder.
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// A camera that answers late does so on the program's real clock, and its answers keep their
// order: an acknowledgement due at once waits behind the late version text.
TEST(CamsimOnPty, AnswersAsLateAsItsCameraIsDescribed) {
    CamsimProcess camsim({"--pty", "--strict", "--camera", "id=1,type=B,version-delay=300"});
    ASSERT_TRUE(camsim.Started());
    const std::string first = camsim.ReadLine();
    ASSERT_EQ(first.rfind("pty /dev/", 0), 0u) << first;
    std::string error;
    auto device = SerialDevice::Open(first.substr(4), LineSettings{}, &error);
    ASSERT_TRUE(device) << error;

    // Both commands go out in one write, so the second is already waiting while the first answer
    // is delayed.
    Send(*device, Cat(Frame(0x90, 0x20), Frame(0x90, 0x10)));
    uint8_t byte = 0;
    // 200 ms is below the 300 ms delay, so the read must time out with 0 bytes. An early
    // acknowledgement would show up here too.
    EXPECT_EQ(device->Read(&byte, 1, 200), 0) << "answered before its delay";
    const std::string version = "1.2.31.0.4B";
    Bytes expected(version.begin(), version.end());
    for (uint8_t b : {0xFF, 0x01, 0x06, 0x07}) expected.push_back(b);
    EXPECT_EQ(ReadFor(*device, expected.size()), expected);
    EXPECT_EQ(camsim.Stop(), 0);
}

}  // namespace
}  // namespace kes
