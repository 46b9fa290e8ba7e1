/*
 * Starts the real server, simulator and ser2net programs as child processes, and drives the real
 * dialog against them within one Qt process. Each server object writes any configuration its
 * program needs, starts it, and returns once its output or the kernel's socket table shows that it
 * is ready. The ports, device path and fingerprint found on the way are kept for the test to
 * connect with. Station owns the port control and the dialog, and plays the user by clicking
 * controls and watching their state. Nearly all waits go through one polling helper that keeps the
 * Qt event loop turning, so these calls belong on the dialog's thread.
 */
#include "E2eSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

#include "dvr/DvrSession.h"
#include "dvr/Scram.h"
#include "ui/UiDispatch.h"

#ifndef KES_DVRD_PATH
#error "KES_DVRD_PATH must name the kestrune-dvrd program"
#endif
#ifndef KES_CAMSIM_PATH
#error "KES_CAMSIM_PATH must name the kestrune-camsim program"
#endif

namespace kes::e2e {
namespace {

// How long a started program may take to say it is ready: a bound for a loaded machine running
// sanitized builds; a ready program says so in a fraction of a second.
constexpr int kProgramReadyMs = 30000;
// How long the test daemon waits for a client's login: a bound for a loaded machine, not a
// time the tests measure.
constexpr int kDaemonLoginWaitMs = 60000;
// How long a program may take to end on SIGTERM before it is killed.
constexpr int kProgramEndMs = 5000;
// How often a wait looks at its condition.
constexpr int kLookEveryMs = 5;

// Gives the first finished line that holds the needle, without its newline. Text after the last
// newline is left out because the rest of it may still be in the pipe: "a\nlistening on 12" gives
// nothing for "listening" until the next newline arrives, so a half-read port number is never
// returned.
std::optional<std::string> FindLine(const std::string& text, std::string_view needle) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
}

// Quotes text as a TOML basic string, so a"b becomes "a\"b". Only quotes and backslashes are
// escaped; the text must hold no line breaks or other control characters.
std::string TomlString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Runs a nested event loop while it waits, so queued UI calls, timers and child process output are
// still handled. The condition is called many times, and must therefore be cheap and give the same
// answer when repeated.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(kLookEveryMs);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    // The loop is the timer's context object, so a timeout still pending when the condition is met
    // early dies with the loop instead of reaching a destroyed object.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    // Asked afresh rather than remembered, so a condition that comes true just as the time runs
    // out still counts.
    return done();
}

// The same size and seed give the same bytes on every run, so a failing test can be repeated. An
// empty result means that the file could not be written, or that size was 0.
std::vector<uint8_t> WriteImage(const std::string& path, size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    // A run that looks like a frame, in case a relay or the camera read frames inside the image.
    const uint8_t frameLike[] = {0xFF, 0x01, 0x90, 0x10, 0x00, 0x00, 0xA1};
    // The bound cuts the run short in a small image: with size 103 only the first three bytes go
    // in, at 100 to 102, and an image of 100 bytes or fewer stays purely random.
    for (size_t i = 0; i < sizeof frameLike && 100 + i < size; ++i) bytes[100 + i] = frameLike[i];
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a write error that shows up only then is seen by the test of
    // the stream below.
    out.close();
    return out ? bytes : std::vector<uint8_t>{};
}

// No value means that the file could not be opened; an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Counts the threads that still carry the process's own name, the main thread among them. On Linux
// a new thread inherits its creator's name, so threads that were given a name of their own drop
// out of the count.
int PlainThreadCount() {
    const auto nameOf = [](const std::filesystem::path& folder) {
        std::ifstream in(folder / "comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string own = nameOf("/proc/self");
    std::error_code ec;
    int count = 0;
    // The error_code forms keep a failing directory read from throwing; the walk then ends with
    // what it has counted. A thread that ends during the walk gives an empty name and does not
    // match.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (nameOf(it->path()) == own) ++count;
    }
    return count;
}

// --- ChildProcess --------------------------------------------------------------------------

ChildProcess::ChildProcess() : process_(std::make_unique<QProcess>()) {}

// Asks with SIGTERM first and kills only after the bound, so a stuck program cannot hang the test
// run. Both waits are bounded, which makes ten seconds the longest stay here.
ChildProcess::~ChildProcess() {
    if (!Running()) return;
    process_->terminate();
    if (!process_->waitForFinished(kProgramEndMs)) {
        process_->kill();
        process_->waitForFinished(kProgramEndMs);
    }
}

// Success means that the program is running, not that it is ready: callers still have to wait for
// its ready line or its listening socket. The error text is written only on failure.
bool ChildProcess::Start(const QString& program, const QStringList& arguments, std::string* error) {
    process_->start(program, arguments);
    if (!process_->waitForStarted(kProgramReadyMs)) {
        *error =
            "cannot start " + program.toStdString() + ": " + process_->errorString().toStdString();
        return false;
    }
    return true;
}

// Reading empties QProcess's buffers, so the text is added to out_ and err_ and kept there. That
// lets a later search find a line that was printed before it began.
void ChildProcess::Gather() {
    out_ += process_->readAllStandardOutput().toStdString();
    err_ += process_->readAllStandardError().toStdString();
}

// Searches all output since the start, so a line printed before the call is found at once, and
// repeated calls with one needle give the same first line.
std::optional<std::string> ChildProcess::WaitForLine(Stream stream, std::string_view needle,
                                                     int timeoutMs) {
    std::optional<std::string> line;
    WaitUntil(
        [&] {
            Gather();
            line = FindLine(stream == Stream::Out ? out_ : err_, needle);
            // The end of the program also ends the wait; otherwise a crash at startup would cost
            // the whole timeout.
            return line.has_value() || !Running();
        },
        timeoutMs);
    // A program that has ended may still have its last words in the pipe.
    if (!line) {
        Gather();
        line = FindLine(stream == Stream::Out ? out_ : err_, needle);
    }
    return line;
}

// Everything gathered since the start, including an unfinished last line, which makes it fit for
// error messages.
std::string ChildProcess::Text(Stream stream) {
    Gather();
    return stream == Stream::Out ? out_ : err_;
}

// Ends the program without SIGTERM, so it gets no chance to shut down in order. The wait lets
// QProcess notice the end before the caller goes on.
void ChildProcess::Kill() {
    if (!Running()) return;
    process_->kill();
    process_->waitForFinished(kProgramEndMs);
}

// A program that is still starting counts as running too.
bool ChildProcess::Running() const { return process_->state() != QProcess::NotRunning; }

int64_t ChildProcess::Pid() const { return process_->processId(); }

// --- DvrDaemon -----------------------------------------------------------------------------

namespace {

// The user goes in as an operator would add one: the password as a line on stdin.
bool AddUser(const std::string& configPath, const std::string& user, const std::string& password,
             std::string* error) {
    QProcess addUser;
    addUser.start(QStringLiteral(KES_DVRD_PATH),
                  {QStringLiteral("adduser"), QStringLiteral("--config"),
                   QString::fromStdString(configPath), QString::fromStdString(user)});
    if (!addUser.waitForStarted(kProgramReadyMs)) {
        *error = "cannot start kestrune-dvrd adduser: " + addUser.errorString().toStdString();
        return false;
    }
    // The newline ends the password line, and closing the channel gives the program end of input,
    // so it cannot wait for more.
    addUser.write(QByteArray::fromStdString(password + "\n"));
    addUser.closeWriteChannel();
    if (!addUser.waitForFinished(kProgramReadyMs) || addUser.exitCode() != 0) {
        *error = "kestrune-dvrd adduser failed: " + addUser.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

}  // namespace

// The user gets in by one of two ways. With loginIterations 0 the adduser command adds it to the
// finished file; any other value puts a verifier of that many iterations straight into the file,
// and adduser is not run. Either way the user is in place before the daemon starts.
bool DvrDaemon::Start(const std::string& folder, const std::string& user,
                      const std::string& password, const std::vector<DaemonPort>& ports,
                      std::string* error, uint32_t loginIterations) {
    const std::string configPath = folder + "/dvrd.toml";
    {
        std::ostringstream text;
        // Port 0 leaves the choice of a free port to the system, so daemons of parallel tests do
        // not collide; the real number is read from the log line below.
        text << "[listen]\naddress = \"127.0.0.1\"\nport = 0\n";
        text << "\n[link]\nlogin_timeout_ms = " << kDaemonLoginWaitMs << "\n";
        if (loginIterations != 0) {
            const auto verifier = scram::MakeVerifier(password, loginIterations);
            if (!verifier) {
                *error =
                    "cannot make a verifier of " + std::to_string(loginIterations) + " iterations";
                return false;
            }
            text << "\n[users]\n"
                 << TomlString(user) << " = " << TomlString(scram::FormatVerifier(*verifier))
                 << "\n";
        }
        for (const DaemonPort& port : ports) {
            text << "\n[[port]]\nnumber = " << port.number << "\n";
            if (!port.device.empty()) text << "device = " << TomlString(port.device) << "\n";
            if (!port.echo.empty()) text << "echo = " << TomlString(port.echo) << "\n";
            if (!port.cameras.empty()) {
                // Cameras "a" and "b" become cameras = ["a,strict", "b,strict"].
                text << "cameras = [";
                // Strict, as every camera of these tests: it refuses what a real one would.
                for (size_t i = 0; i < port.cameras.size(); ++i)
                    text << (i ? ", " : "") << TomlString(port.cameras[i] + ",strict");
                text << "]\n";
            }
            if (!port.line.empty()) text << "line = " << TomlString(port.line) << "\n";
        }
        // The stream lives only in this block: its destructor writes out the rest of the text and
        // closes the file before adduser or the daemon opens it.
        std::ofstream out(configPath, std::ios::trunc);
        out << text.str();
        if (!out) {
            *error = "cannot write " + configPath;
            return false;
        }
    }

    // Only its owner may read it, as adduser leaves it (the daemon warns otherwise).
    std::error_code ignored;
    std::filesystem::permissions(
        configPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        ignored);
    if (loginIterations == 0 && !AddUser(configPath, user, password, error)) return false;

    if (!process_.Start(
            QStringLiteral(KES_DVRD_PATH),
            {QStringLiteral("run"), QStringLiteral("--config"), QString::fromStdString(configPath)},
            error)) {
        return false;
    }
    const auto listening =
        process_.WaitForLine(ChildProcess::Stream::Err, "listening on", kProgramReadyMs);
    // The comma must follow the digits: "port 40123," gives 40123.
    static const std::regex kPort(R"(port (\d+),)");
    std::smatch match;
    if (!listening || !std::regex_search(*listening, match, kPort)) {
        *error =
            "kestrune-dvrd did not start listening: " + process_.Text(ChildProcess::Stream::Err);
        return false;
    }
    // Taken before the next search, which overwrites match. The matches point into the listening
    // line, so that string has to outlive them.
    port_ = static_cast<uint16_t>(std::stoul(match[1]));
    static const std::regex kKey(R"(TLS key (SHA256:\S+))");
    // A line without a key is no error; fingerprint_ then keeps the value it had.
    if (std::regex_search(*listening, match, kKey)) fingerprint_ = match[1];
    return true;
}

// --- CameraSimulator -----------------------------------------------------------------------

bool CameraSimulator::Start(const std::vector<std::string>& cameras, const std::string& saveDir,
                            std::string* error, const std::string& lineConditions) {
    QStringList arguments{QStringLiteral("--pty"), QStringLiteral("--strict")};
    if (!lineConditions.empty())
        arguments << QStringLiteral("--line") << QString::fromStdString(lineConditions);
    for (const auto& camera : cameras)
        arguments << QStringLiteral("--camera") << QString::fromStdString(camera);
    if (!saveDir.empty())
        arguments << QStringLiteral("--save-dir") << QString::fromStdString(saveDir);
    if (!process_.Start(QStringLiteral(KES_CAMSIM_PATH), arguments, error)) return false;
    const auto line = process_.WaitForLine(ChildProcess::Stream::Out, "pty ", kProgramReadyMs);
    // WaitForLine finds the needle anywhere in a line, so this checks that it stands at the very
    // start, as cutting off four characters requires: "pty /dev/pts/7" leaves "/dev/pts/7".
    if (!line || line->rfind("pty ", 0) != 0) {
        *error =
            "kestrune-camsim gave no pseudo-terminal: " + process_.Text(ChildProcess::Stream::Err);
        return false;
    }
    device_ = line->substr(4);
    return true;
}

// Gives no value on a timeout, when the simulator ends without such a line, and when the line has
// another shape. As the search covers all output, each call on one simulator reports the first
// image line.
std::optional<CameraSimulator::Image> CameraSimulator::WaitForImage(int timeoutMs) {
    const auto line = process_.WaitForLine(ChildProcess::Stream::Out, "image camera=", timeoutMs);
    if (!line) return std::nullopt;
    // For example, "image camera=1 address=0x4000 length=256 accepted=yes sha256=ab12" gives
    // camera 1, address 16384 and length 256. The file part is optional, and file is empty without
    // it.
    static const std::regex kImage(
        R"(^image camera=(\d+) address=0x([0-9a-f]+) length=(\d+) accepted=(yes|no) sha256=([0-9a-f]+)(?: file=(.*))?$)");
    std::smatch m;
    if (!std::regex_match(*line, m, kImage)) return std::nullopt;
    Image image;
    image.camera = static_cast<unsigned>(std::stoul(m[1]));
    image.address = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    image.length = static_cast<size_t>(std::stoull(m[3]));
    image.accepted = m[4] == "yes";
    image.sha256 = m[5];
    image.file = m[6];
    return image;
}

// --- E2eDlg --------------------------------------------------------------------------------

E2eDlg::E2eDlg(SerialPortCtrl& ctrl, Clock& clock, const AppSettings& settings,
               const QString& iniPath, QWidget* parent, DirectLinkOptions direct)
    : CKestruneDlg(ctrl, clock, settings, iniPath.toStdString(), std::move(direct)),
      host_(std::make_unique<ui::QtDialogHost>(*this, parent)) {}

// Recorded instead of shown, since a modal box would stop the test. Station::Connect watches the
// length of this list to notice a failed attempt.
void E2eDlg::ShowMessageBox(const std::string& text, MessageStyle /*style*/) {
    messages.push_back(text);
}

// Hands out the queued paths in order, one per question, and gives no value once the queue is
// empty. The path is copied before pop_front destroys it.
std::optional<std::string> E2eDlg::ChooseOpenFile(const std::string& /*filter*/) {
    if (files.empty()) return std::nullopt;
    QString answer = files.front();
    files.pop_front();
    return answer.toStdString();
}

// Each question is recorded before it is answered, so a test can check what was asked as well as
// what came of it.
bool E2eDlg::ConfirmDvrKey(const DvrKeyQuestion& question) {
    keyQuestions.push_back(question);
    // A changed key is the window's own business: its warning (a message here) ends the attempt.
    if (question.Changed()) return CKestruneDlg::ConfirmDvrKey(question);
    return trustNewKeys;
}

// --- Station -------------------------------------------------------------------------------

Station::Station(const QString& iniPath, const std::string& password)
    : knownFile_(
          QFileInfo(iniPath).absoluteDir().filePath(QStringLiteral("known_dvrs")).toStdString()),
      ctrl_(std::make_unique<CTarnSerialPortCtrl>(MakeUiDispatcher(QCoreApplication::instance()))),
      dlg_(std::make_unique<E2eDlg>(*ctrl_, clock_, AppSettings{password, {}}, iniPath)) {
    DvrKeyTrust trust;
    trust.knownFile = knownFile_;
    // The lambda holds a plain pointer to the dialog, so it may be called only while dlg_ lives.
    trust.ask = [dlg = dlg_.get()](const DvrKeyQuestion& q, std::function<void(bool)> answer) {
        answer(dlg->ConfirmDvrKey(q));
    };
    ctrl_->SetKeyTrust(std::move(trust));
    dlg_->show();
}

// Pins the key in the same known_dvrs file that the control was given, under the host that Connect
// fills in. The port must be the one later passed to Connect.
bool Station::Trust(uint16_t port, const std::string& fingerprint) {
    return PinKey(knownFile_, "127.0.0.1", port, fingerprint, nullptr);
}

Station::~Station() { Close(); }

// The dialog holds a reference to the control and so has to go first. A second call does nothing,
// which lets a test close early and leave the rest to the destructor.
void Station::Close() {
    dlg_.reset();
    ctrl_.reset();
}

// Does nothing when the id names no button, and Qt ignores a click on a disabled one, so callers
// must judge success by what follows.
void Station::Click(int id) {
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) button->click();
}

bool Station::Pick(int id, const QString& text) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    const int index = list ? list->findText(text) : -1;
    if (index < 0) return false;
    list->setCurrentIndex(index);
    // Qt sends activated only when a user makes the choice, not for setCurrentIndex, so it is sent
    // by hand for handlers that listen to it.
    emit list->activated(index);
    return true;
}

bool Station::Connect(uint16_t port, int timeoutMs) {
    dlg_->FillDvrAddress({127, 0, 0, 1}, port);
    // Counted before the click, so messages from earlier attempts do not end the wait.
    const size_t messagesBefore = dlg_->messages.size();
    Click(ctl::kConnect);
    // The worker's last act is to disable the connection inputs, the network port box last.
    QWidget* last = Control(kConnectionInputs.back());
    // A new message ends the wait early, but only the disabled box counts as success. The station
    // must not be connected yet: a box that is already disabled ends the wait at once.
    return WaitUntil([&] { return !last->isEnabled() || dlg_->messages.size() != messagesBefore; },
                     timeoutMs) &&
           !last->isEnabled();
}

// The path is queued before the click because ChooseOpenFile answers from that queue.
void Station::ChooseFirmware(const QString& path) {
    dlg_->files.push_back(path);
    Click(ctl::kBrowseFirmware);
    Click(ctl::kUseFirmware);
}

// True means that the download is over, not that it worked; the test has to check the outcome
// itself. If the click starts nothing, both counts are already 0 and the answer is true at once.
bool Station::Download(int timeoutMs) {
    Click(ctl::kDownload);
    // The download is over when its worker has returned: its ending, which gives the controls
    // back one by one, is then complete.
    return WaitUntil(
        [&] { return dlg_->State().m_Downloading == 0 && dlg_->RunningWorkers() == 0; }, timeoutMs);
}

// --- DeviceServer --------------------------------------------------------------------------

namespace {

// A loopback port that nothing listens on right now.
uint16_t FreeLoopbackPort() {
    // Binding with the port left at 0 makes the kernel pick a free one, which getsockname then
    // reads back. If any step fails the result stays 0, which the caller takes as an error.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// True when a socket listens on 127.0.0.1:port. Read from the kernel's table rather than
// tried with a connection, which ser2net would take as its one client.
bool ListensOnLoopback(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket; a mere connection on the same port has another state.
        // The table's heading line holds words in these columns and does not match.
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

}  // namespace

bool DeviceServer::Start(const std::string& folder, const std::string& device, Kind kind,
                         std::string* error) {
    // The kind and port are stored first because Url builds the address from them.
    kind_ = kind;
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        *error = "no free loopback port for ser2net";
        return false;
    }
    // The port in the name keeps the files of several servers in one folder apart.
    const std::string name = folder + "/ser2net-" + std::to_string(port_);
    {
        std::ofstream out(name + ".yaml", std::ios::trunc);
        out << "%YAML 1.1\n---\nconnection: &bus\n  accepter: "
            << (kind == Kind::kRfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
            << "\n  connector: serialdev," << device << ",19200n81,local\n"
            << "  options:\n    kickolduser: false\n";
        if (!out) {
            *error = "cannot write " + name + ".yaml";
            return false;
        }
    }
    // In the foreground, with no lock files of its own (the test owns the device).
    if (!process_.Start(QStringLiteral("ser2net"),
                        {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-u"),
                         QStringLiteral("-c"), QString::fromStdString(name + ".yaml"),
                         QStringLiteral("-P"), QString::fromStdString(name + ".pid")},
                        error)) {
        return false;
    }
    // Waits for the socket or for the program's end, whichever comes first. Running is asked again
    // afterwards, so a listener on this port does not count once ser2net itself has gone.
    if (!WaitUntil([&] { return ListensOnLoopback(port_) || !process_.Running(); },
                   kProgramReadyMs) ||
        !process_.Running()) {
        *error = "ser2net did not start listening: " + process_.Text(ChildProcess::Stream::Out) +
                 process_.Text(ChildProcess::Stream::Err);
        return false;
    }
    return true;
}

std::string DeviceServer::Url() const {
    return std::string(kind_ == Kind::kRfc2217 ? "rfc2217" : "socket") +
           "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kes::e2e
