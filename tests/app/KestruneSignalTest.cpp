// kestrune --demo in a process of its own, with a box open over its window (the About box, the
// file dialog, a refusal): a signal from outside closes the box and ends the program as its
// close box does, the demo's DVR stops listening and its sample folder goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/KestruneProgram.h"
#include "core/ControlIds.h"
#include "gtest/gtest.h"
#include "tests/TestNames.h"
#include "ui/QtDialogHost.h"

namespace kes {
namespace {

using namespace std::chrono_literals;

// Generous: the child logs nothing in, but starts Qt and the demo's DVR under ASan on a busy
// machine.
constexpr auto kPatience = 120s;

enum class Box { kAbout, kFileDialog, kRefusal };

struct SignalCase {
    const char* name;
    Box box;
    std::vector<int> sent;  // the signals, in turn
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kCases[] = {
    {"About box, Ctrl-C", Box::kAbout, {SIGINT}},
    {"file dialog, kill", Box::kFileDialog, {SIGTERM}},
    {"refusal, terminal closed", Box::kRefusal, {SIGHUP}},
};

// The child: kestrune --demo, which opens the box once its window runs and says so on `ready`.
[[noreturn]] void RunChild(Box box, int ready) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char program[] = "kestrune";
    char demo[] = "--demo";
    char* argv[] = {program, demo, nullptr};
    const int code = RunKestrune(2, argv, [box, ready](ui::QtDialogHost& window) {
        QTimer::singleShot(0, &window, [&window, box] {
            switch (box) {
                case Box::kAbout:
                    window.Dlg().OnSysCommand(kIdmAboutBox);
                    break;
                case Box::kFileDialog:
                    static_cast<QAbstractButton*>(window.Control(ctl::kBrowseFirmware))->click();
                    break;
                case Box::kRefusal:
                    window.Dlg().State().m_Rs485Id = 0;  // "Please select a 485ID"
                    static_cast<QAbstractButton*>(window.Control(ctl::kReadVersion))->click();
                    break;
            }
        });
        // Told once the box is up, from inside its loop.
        auto* watch = new QTimer(&window);
        QObject::connect(watch, &QTimer::timeout, &window, [&window, watch, ready] {
            if (window.OpenBoxes() == 0) return;
            watch->stop();
            const char byte = 'B';
            static_cast<void>(::write(ready, &byte, 1));
        });
        watch->start(20);
    });
    std::fflush(stdout);
    ::_exit(code);
}

// Reads from fd until `done` holds for what came, or the time is up.
bool ReadUntil(int fd, std::string& got, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return done();
        got.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The child's end, or nullopt when it has not ended in time.
std::optional<int> WaitForEnd(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool Listening(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return open;
}

class KestruneSignal : public ::testing::TestWithParam<SignalCase> {};

// Where the demo's DVR listens and where it put its images, once the terminal has both lines:
// "127.0.0.1:PORT" and "images for ... cameras: FOLDER/".
bool DemoPlaces(const std::string& said, uint16_t* port, std::string* folder) {
    const std::string address = "127.0.0.1:", images = "images for ", cameras = " cameras: ";
    const auto at = said.find(address);
    if (at == std::string::npos) return false;
    const size_t digits = at + address.size();
    size_t end = digits;
    while (end < said.size() && std::isdigit(static_cast<unsigned char>(said[end]))) ++end;
    const auto named = said.find(images, end);
    const auto colon = named == std::string::npos ? named : said.find(cameras, named);
    const auto stop = colon == std::string::npos ? colon : said.find("/\n", colon);
    if (end == digits || stop == std::string::npos) return false;
    *port = static_cast<uint16_t>(std::stoi(said.substr(digits, end - digits)));
    *folder = said.substr(colon + cameras.size(), stop - colon - cameras.size());
    return true;
}

TEST_P(KestruneSignal, ClosesTheBoxAndEndsAsTheCloseBoxDoes) {
    const SignalCase& c = GetParam();
    int out[2], ready[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(ready[0]);
        RunChild(c.box, ready[1]);
    }
    ::close(out[1]);
    ::close(ready[1]);

    // Where the demo's DVR listens and keeps its images, as it tells the terminal.
    std::string said;
    uint16_t port = 0;
    std::string folderName;
    ASSERT_TRUE(ReadUntil(out[0], said, [&] { return DemoPlaces(said, &port, &folderName); }))
        << said;
    const std::filesystem::path folder = folderName;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::string box;
    ASSERT_TRUE(ReadUntil(ready[0], box, [&] { return !box.empty(); })) << "no box opened";
    EXPECT_TRUE(Listening(port));

    for (int signal : c.sent) ASSERT_EQ(::kill(pid, signal), 0);
    const std::optional<int> status = WaitForEnd(pid);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(folder);
        FAIL() << "still running with its box open after the signal";
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " left behind";
    EXPECT_FALSE(Listening(port));
    ::close(out[0]);
    ::close(ready[0]);
}

INSTANTIATE_TEST_SUITE_P(Boxes, KestruneSignal, ::testing::ValuesIn(kCases), test::RowName{});

}  // namespace
}  // namespace kes
