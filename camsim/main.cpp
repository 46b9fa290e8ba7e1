// kestrune-camsim: simulated cameras of the family on a serial device or a new pseudo-terminal.
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camsim/CameraBus.h"
#include "camsim/CameraDescription.h"
#include "serial/PseudoTerminal.h"
#include "serial/SerialDevice.h"

namespace {

using kes::camsim::CameraBus;
using kes::camsim::CameraConfig;
using kes::camsim::ReceivedImage;

// Hashes in one call and returns 64 lower-case hex digits. If the library fails, the word
// "unavailable" takes the digest's place, so the image report is still printed with a value in its
// sha256 field.
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "unavailable";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0xA7 adds 'a' and then '7'.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// The line's two ends behind one face: a real device or our pty master.
struct Line {
    std::function<long(uint8_t*, size_t)> read;  // non-blocking: 0 when nothing is there
    // A negative result means the write failed; lastError then gives the text to print.
    std::function<long(const uint8_t*, size_t)> write;
    std::function<std::string()> lastError;
    // The descriptor that poll waits on in main; -1 until one of the two ends is open.
    int handle = -1;
};

}  // namespace

// Parses and checks the options, opens the line, connects the bus to it through callbacks, then
// loops on poll until a signal comes or the line is gone. Returns 2 for options it cannot use, 1
// when setting up or the line fails, and 0 after a signal or a simulated line loss. A parse error
// leaves earlier, with the code CLI11 gives.
int main(int argc, char** argv) {
    CLI::App app{
        "Simulated cameras of the family on an RS-485 line: they answer Read Version, the model "
        "and info requests and the firmware download, and report each received image and each "
        "service command."};
    std::string device;
    bool usePty = false;
    kes::LineSettings line;
    std::string parity = "N";
    // Wider copies of the line's fields, so that the options are read and range-checked as plain
    // numbers; they are narrowed again once parsing is over.
    unsigned dataBits = line.dataBits;
    unsigned stopBits = line.stopBits;
    std::vector<std::string> descriptions;
    std::string saveDir;
    std::string lineDescription;
    bool strict = false;
    auto* deviceOption =
        app.add_option("--device", device, "Serial device to answer on, e.g. /dev/ttyUSB0");
    auto* ptyOption = app.add_flag(
        "--pty", usePty, "Answer on a new pseudo-terminal; its path is the first line printed");
    // Giving both is a parse error. Giving neither passes the parser and is caught by hand after
    // it.
    deviceOption->excludes(ptyOption);
    app.add_option("--baud", line.baud, "Baud rate")->capture_default_str();
    app.add_option("--data-bits", dataBits, "Data bits")
        ->check(CLI::Range(5, 8))
        ->capture_default_str();
    app.add_option("--parity", parity, "Parity: N, O or E")
        ->check(CLI::IsMember({"N", "O", "E"}))
        ->capture_default_str();
    app.add_option("--stop-bits", stopBits, "Stop bits")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    // One value per --camera, and repeats are gathered in the order given. The commas inside a
    // value are left for ParseCameraDescription.
    app.add_option("--camera", descriptions,
                   "A camera, repeatable: id=1,type=B,form=A,version=1.2.3,loader=1.0.4 "
                   "(more keys: model, hw, lens, silent, strict, expect, maxlen, and how late it "
                   "answers: reply-delay=90 or reply-delay=20..95 in ms, per kind of answer "
                   "version-delay, ack-delay, service-delay; see README). "
                   "Default: one camera, id 1, type B, form A")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--save-dir", saveDir, "Write each received image to DIR/camera<id>-<n>.bin")
        ->check(CLI::ExistingDirectory);
    app.add_option("--line", lineDescription,
                   "What the line does besides carrying bytes: echo (the adapter hears every "
                   "byte sent), noise=N (bytes of noise before each answer), lookalike=N and "
                   "trailing=N (noise made of digits and type letters before and after each "
                   "answer), split=MS (each answer in two parts MS ms apart), late-echo=MS (the "
                   "echo MS ms late), collide-at=N (the "
                   "Nth byte sent is garbled by another driver), drop-after=N (the line goes "
                   "away after N bytes sent), comma-separated; e.g. echo,noise=3 (see README)");
    app.add_flag("--strict", strict,
                 "Every camera refuses what a real one would: wrong trailer length or model "
                 "code, a start address that does not fit the file, blocks over 1024 bytes or "
                 "less than 900 ms apart, fewer files than announced (see README)");
    // The macro returns from main on a parse error and also for --help, so what follows runs with
    // checked options.
    CLI11_PARSE(app, argc, argv);

    if (device.empty() && !usePty) {
        std::fprintf(stderr, "Say where to answer: --device PATH or --pty (see --help)\n");
        return 2;
    }
    // The casts lose nothing: the range checks leave 5 to 8 data bits and 1 or 2 stop bits. Parity
    // is one of three one-letter strings, so its first character exists.
    line.dataBits = static_cast<uint8_t>(dataBits);
    line.stopBits = static_cast<uint8_t>(stopBits);
    line.parity = parity[0];

    std::vector<CameraConfig> cameras;
    // The default camera goes through the same parser as the described ones.
    if (descriptions.empty()) descriptions.push_back("id=1,type=B,form=A");
    for (const auto& description : descriptions) {
        CameraConfig config;
        std::string error;
        if (!kes::camsim::ParseCameraDescription(description, &config, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        // The global flag can turn strictness on but not off: a camera described as strict stays
        // so without --strict.
        config.strict = config.strict || strict;
        // The id is what tells cameras apart in the printed reports, the image counts and the
        // saved file names, so a duplicate ends the program before a line is opened.
        for (const auto& other : cameras) {
            if (other.id == config.id) {
                std::fprintf(stderr, "Two cameras with id %u: give each its own id\n",
                             unsigned{config.id});
                return 2;
            }
        }
        cameras.push_back(config);
    }

    kes::camsim::LineConditions lineConditions;
    if (std::string why;
        !kes::camsim::ParseLineDescription(lineDescription, &lineConditions, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }

    // Signals arrive through a descriptor, so the loop below waits on the line and on them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals have to be blocked before the descriptor is of use: an unblocked SIGINT or
    // SIGTERM would still take its default action and end the process at once.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalHandle = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalHandle < 0) {
        std::fprintf(stderr, "Cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }

    // One of the two stays null. Both are declared at this level because the callbacks below hold
    // references to them and are called until main returns.
    std::unique_ptr<kes::SerialDevice> serial;
    std::unique_ptr<kes::PseudoTerminal> pty;
    Line io;
    std::string error;
    if (usePty) {
        pty = kes::PseudoTerminal::Open(&error);
        if (!pty) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        io.read = [&](uint8_t* b, size_t n) { return pty->Read(b, n, 0); };
        io.write = [&](const uint8_t* b, size_t n) { return pty->Write(b, n); };
        io.lastError = [&] { return pty->LastError(); };
        io.handle = pty->MasterHandle();
        std::printf("pty %s\n", pty->SlavePath().c_str());
        // Standard output to a pipe is buffered in full, so without the flush a script waiting for
        // the path would get nothing while the loop runs.
        std::fflush(stdout);
    } else {
        serial = kes::SerialDevice::Open(device, line, &error);
        if (!serial) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        io.read = [&](uint8_t* b, size_t n) { return serial->Read(b, n, 0); };
        io.write = [&](const uint8_t* b, size_t n) { return serial->Write(b, n); };
        io.lastError = [&] { return serial->LastError(); };
        io.handle = serial->NativeHandle();
    }

    CameraBus bus(cameras);
    bus.SetLine(lineConditions);
    // Carries the answers that have no delay. A failed write is reported and the loop goes on; a
    // failed read is what ends the program.
    bus.SetTransmit([&](const uint8_t* data, size_t length) {
        if (io.write(data, length) < 0) {
            std::fprintf(stderr, "Answer lost: %s\n", io.lastError().c_str());
        }
    });
    // Images received so far per camera id. A new id starts at 0, so the first image of camera 1
    // is saved as camera1-1.bin; a new run counts from 1 again and overwrites the files of the
    // last one.
    std::map<uint8_t, unsigned> imageCounts;
    bus.SetImageSink([&](uint8_t id, const ReceivedImage& image) {
        const unsigned n = ++imageCounts[id];
        std::string saved;
        if (!saveDir.empty()) {
            const std::string path =
                saveDir + "/camera" + std::to_string(id) + "-" + std::to_string(n) + ".bin";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.bytes.data()),
                      static_cast<std::streamsize>(image.bytes.size()));
            // Closed before the test, because closing flushes the buffer: a full disk may show up
            // only here. A failed open or write has left its mark on the stream too, so one test
            // covers the three.
            out.close();
            if (out) {
                saved = " file=" + path;
            } else {
                std::fprintf(stderr, "Cannot write %s: check the directory's space and rights\n",
                             path.c_str());
            }
        }
        // Printed whether or not the image was accepted or could be saved; a failed save just
        // leaves out the file= field.
        std::printf("image camera=%u address=0x%x length=%zu accepted=%s sha256=%s%s\n",
                    unsigned{id}, image.startAddress, image.bytes.size(),
                    image.accepted ? "yes" : "no", Sha256Hex(image.bytes).c_str(), saved.c_str());
        std::fflush(stdout);
    });

    // Breaches go to standard error, which leaves standard output to the pty, image, command and
    // line-gone reports.
    bus.SetBreachSink([](uint8_t id, const std::string& rule) {
        std::fprintf(stderr, "breach camera=%u %s\n", unsigned{id}, rule.c_str());
    });

    bus.SetCommandSink([](uint8_t id, const std::array<uint8_t, 7>& frame) {
        std::printf("command camera=%u frame=", unsigned{id});
        for (const uint8_t b : frame) std::printf("%02x", b);
        std::printf("\n");
        std::fflush(stdout);
    });

    // Answers a camera gives late, by the time they are due: counted in whole ms from the
    // bus's time of the bytes that asked, so that answers due at the same ms leave in the
    // order the cameras gave them.
    using Steady = std::chrono::steady_clock;
    // Arrival time of the bytes being handled, in ms of the steady clock. It has to be set before
    // bus.Receive, as the bus's clock and the due times below both read it.
    uint64_t receivedMs = 0;
    bus.SetClock([&] { return receivedMs; });
    // A multimap keeps entries with equal keys in the order they were put in, which is what holds
    // the order of answers due at the same ms.
    std::multimap<Steady::time_point, std::vector<uint8_t>> late;
    bus.SetLateTransmit([&](const uint8_t* data, size_t length, uint32_t delayMs) {
        // The ms count starts at the steady clock's own epoch, so the key compares directly with
        // Steady::now(): bytes received at 5000 with a delay of 20 are due at 5020. The bytes are
        // copied because they are sent after this call has returned.
        late.emplace(Steady::time_point(std::chrono::milliseconds(receivedMs + delayMs)),
                     std::vector<uint8_t>(data, data + length));
    });
    // A timeout for poll. Rounding up keeps 0.4 ms from becoming 0, which would make the loop spin
    // until the answer is due. The lower bound matters as well: poll takes a negative timeout as
    // waiting without end, so a time already past gives 0.
    const auto msUntil = [](Steady::time_point when) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - Steady::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    };

    // The program sends a block a second; a line quiet for this long mid-image means the
    // sender is gone, and a real camera would be listening for frames again.
    constexpr auto kAbandonTransfer = std::chrono::milliseconds(10000);
    auto lastInput = Steady::now();
    // Writes what is due, earliest first. The entry is erased after the write, since answer refers
    // into it; a failed write drops the answer and does not try it again.
    const auto sendDue = [&] {
        while (!late.empty() && late.begin()->first <= Steady::now()) {
            const auto& answer = late.begin()->second;
            if (io.write(answer.data(), answer.size()) < 0) {
                std::fprintf(stderr, "Answer lost: %s\n", io.lastError().c_str());
            }
            late.erase(late.begin());
        }
    };
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        sendDue();
        // Sleeps until the nearer of two deadlines: with 7000 ms left before the transfer is given
        // up and an answer due in 20 ms, the timeout is 20.
        int timeoutMs = msUntil(lastInput + kAbandonTransfer);
        if (!late.empty()) timeoutMs = std::min(timeoutMs, msUntil(late.begin()->first));
        pollfd watched[2] = {{io.handle, POLLIN, 0}, {signalHandle, POLLIN, 0}};
        const int ready = poll(watched, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Waiting for input failed: %s\n", std::strerror(errno));
            return 1;
        }
        // A timeout has two possible causes. If a late answer fell due, the top of the loop sends
        // it; if the line was quiet for the whole limit, unfinished transfers are dropped. Setting
        // lastInput anew starts another full wait, where an expired one would give a timeout of 0
        // on each round.
        if (ready == 0) {
            if (Steady::now() - lastInput >= kAbandonTransfer) {
                bus.AbortTransfers();
                lastInput = Steady::now();
            }
            continue;
        }
        // Looked at before the line, so a stop request wins over input that is ready at the same
        // time.
        if (watched[1].revents != 0) break;
        if (watched[0].revents == 0) continue;
        const long n = io.read(buffer.data(), buffer.size());
        if (n < 0) {
            std::fprintf(stderr, "%s\n", io.lastError().c_str());
            return 1;
        }
        lastInput = Steady::now();
        // What fell due while the line was read goes first: the answers that these bytes ask
        // for come after it.
        sendDue();
        // Rounded up: a delay never ends before its time.
        receivedMs = static_cast<uint64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(lastInput.time_since_epoch()).count());
        bus.Receive(buffer.data(), static_cast<size_t>(n));
        if (bus.LineGone()) {
            // As an adapter pulled out: the device closes and nothing more comes back.
            std::printf("line gone after %llu bytes\n",
                        static_cast<unsigned long long>(lineConditions.dropAfterBytes));
            std::fflush(stdout);
            break;
        }
    }
    close(signalHandle);
    return 0;
}
