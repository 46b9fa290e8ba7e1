// The whole chain for end-to-end runs: the kestrune-dvrd and kestrune-camsim programs started
// as child processes, and the operator's side (the real dialog with the real DVR link control
// and the real clock) driven as an operator would. Shared by the end-to-end tests and the
// benchmark, so it uses no test framework.
//
// Threads: everything here runs on the UI thread. Every wait runs the event loop (the link's
// events and the workers' requests are served meanwhile) and is bounded.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/ControlIds.h"
#include "dialog/KestruneDlg.h"
#include "dvr/CTarnSerialPortCtrl.h"
#include "ui/QtDialogHost.h"

class QProcess;

namespace kes::e2e {

// Runs the event loop until done() holds or timeoutMs have passed; returns done(). Sleeps in
// the event loop between looks, so waiting costs no CPU.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Writes `size` pseudo-random bytes (FF and frame-like runs included) to path; returns them,
// or an empty vector when the file cannot be written.
std::vector<uint8_t> WriteImage(const std::string& path, size_t size, uint32_t seed);
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path);

// Threads of this process right now that carry its own name: the main thread and every
// std::thread (workers, the link's I/O thread). Qt's named helper threads, such as its pool
// that idles for half a minute, are not counted.
int PlainThreadCount();

// A program started for a run, its output gathered as it comes.
class ChildProcess {
  public:
    enum class Stream { Out, Err };

    ChildProcess();
    // Ends the program (SIGTERM, then SIGKILL if it lingers).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const QString& program, const QStringList& arguments, std::string* error);
    // The first complete line of the stream that contains needle, once it has come; nullopt
    // after timeoutMs.
    std::optional<std::string> WaitForLine(Stream stream, std::string_view needle, int timeoutMs);
    // Everything the stream has carried so far (for failure reports).
    std::string Text(Stream stream);
    // SIGKILL: the program gets no chance to close anything itself.
    void Kill();
    bool Running() const;
    int64_t Pid() const;

  private:
    void Gather();
    std::unique_ptr<QProcess> process_;
    std::string out_;
    std::string err_;
};

// A port of the daemon's port map: a serial device, or a simulated bus of these cameras
// (each made strict).
struct DaemonPort {
    int number = 2;
    std::string device;
    std::vector<std::string> cameras;
    std::string line = {};  // a simulated bus's line ("echo,noise=3"); empty: clean
    std::string echo = {};  // a device's echo setting (auto, on, off); empty: the default
};

// The iterations of a test user's verifier when the test is not about what a login costs: the
// fewest a client accepts. A login at the 600,000 that adduser writes costs the client a
// quarter of a second of CPU, which a loaded machine (several sanitized test programs at once)
// can stretch beyond the client's login wait.
inline constexpr uint32_t kLightLoginIterations = 100000;

// kestrune-dvrd on 127.0.0.1 on a free port, with one user.
class DvrDaemon {
  public:
    // Writes folder/dvrd.toml, adds the user, runs the daemon and takes the listening port from
    // its log. loginIterations 0: the user is added by the daemon's own adduser command
    // (password on standard input), as an operator adds one, at the iterations it writes; else
    // the test writes the user's verifier with that many (kLightLoginIterations). The daemon
    // waits generously for a client's login, which a loaded machine slows.
    bool Start(const std::string& folder, const std::string& user, const std::string& password,
               const std::vector<DaemonPort>& ports, std::string* error,
               uint32_t loginIterations = 0);
    uint16_t Port() const { return port_; }
    // The fingerprint of its TLS key, from its log, for clients to pin.
    const std::string& Fingerprint() const { return fingerprint_; }
    ChildProcess& Process() { return process_; }

  private:
    ChildProcess process_;
    uint16_t port_ = 0;
    std::string fingerprint_;
};

// kestrune-camsim answering on a new pseudo-terminal.
class CameraSimulator {
  public:
    struct Image {
        unsigned camera = 0;
        uint32_t address = 0;
        size_t length = 0;
        bool accepted = false;
        std::string sha256;
        std::string file;
    };

    // cameras: descriptions as --camera takes them, all strict; saveDir: where received images
    // go; line: as --line takes it (empty: a clean bus).
    bool Start(const std::vector<std::string>& cameras, const std::string& saveDir,
               std::string* error, const std::string& line = "");
    // The pseudo-terminal's device, for the daemon's port map.
    const std::string& Device() const { return device_; }
    // The report of the first received image, once it has come.
    std::optional<Image> WaitForImage(int timeoutMs);
    ChildProcess& Process() { return process_; }

  private:
    ChildProcess process_;
    std::string device_;
};

// ser2net, the serial device server, serving one device on 127.0.0.1 on a free port: as
// telnet with Com Port Control (rfc2217://), or as raw TCP (socket://).
class DeviceServer {
  public:
    enum class Kind { kRfc2217, kRaw };

    // Writes folder/ser2net-<port>.yaml and runs ser2net with it until it listens.
    bool Start(const std::string& folder, const std::string& device, Kind kind, std::string* error);
    // The URL of the served device.
    std::string Url() const;
    ChildProcess& Process() { return process_; }

  private:
    ChildProcess process_;
    Kind kind_ = Kind::kRfc2217;
    uint16_t port_ = 0;
};

// The dialog in its Qt window, with its message boxes and file dialog answered by the run.
class E2eDlg final : public CKestruneDlg {
  public:
    E2eDlg(SerialPortCtrl& ctrl, Clock& clock, const AppSettings& settings, const QString& iniPath,
           QWidget* parent = nullptr, DirectLinkOptions direct = {});

    ui::QtDialogHost& Host() { return *host_; }
    QWidget* Control(int id) const { return host_->Control(id); }
    void show() { host_->show(); }

    std::vector<std::string> messages;         // texts of the message boxes shown, in order
    std::deque<QString> files;                 // answers of the open-file dialog, in order
    std::vector<DvrKeyQuestion> keyQuestions;  // DVR key questions and warnings, in order
    bool trustNewKeys = false;                 // the answer to a new DVR key

    bool ConfirmDvrKey(const DvrKeyQuestion& question) override;

  protected:
    void ShowMessageBox(const std::string& text, MessageStyle style) override;
    std::optional<std::string> ChooseOpenFile(const std::string& filter) override;
    void RunAboutBox() override {}

  private:
    // Last: made once everything above is.
    std::unique_ptr<ui::QtDialogHost> host_;
};

// The operator's side: the dialog, its DVR link control (events posted to the UI thread, as
// the program does) and the real clock.
class Station {
  public:
    // iniPath: the dialog's settings file; password: the default DVR password it starts with.
    // DVR keys are pinned in known_dvrs next to the settings file, and asked about in the
    // window (E2eDlg answers).
    Station(const QString& iniPath, const std::string& password);
    // The window first (it joins its workers), then the link control.
    ~Station();

    E2eDlg& Dlg() { return *dlg_; }
    // The window's clock: the benchmark counts the worker's wake-ups on it.
    const RealClock& Clock() const { return clock_; }
    QWidget* Control(int id) const { return dlg_->Control(id); }
    // A click on an enabled button or check box (a disabled one ignores it, as on screen).
    void Click(int id);
    // The operator picks an item of a drop-down list (DVR port, RS485 ID or channel).
    bool Pick(int id, const QString& text);
    // Fills in 127.0.0.1 and the port, presses Connect and waits until the connect worker has
    // finished (the connection inputs are all disabled) or a message box has come.
    bool Connect(uint16_t port, int timeoutMs);
    // Answers the file dialog with path, presses "..." and ticks box 1001.
    void ChooseFirmware(const QString& path);
    // Presses Download and waits until the download has ended.
    bool Download(int timeoutMs);
    // Destroys the window and the link control now.
    void Close();
    // Pins the key of the DVR at 127.0.0.1:port.
    bool Trust(uint16_t port, const std::string& fingerprint);
    const std::string& KnownDvrsFile() const { return knownFile_; }

  private:
    RealClock clock_;
    std::string knownFile_;
    std::unique_ptr<CTarnSerialPortCtrl> ctrl_;
    std::unique_ptr<E2eDlg> dlg_;
};

}  // namespace kes::e2e
