// The command line of the direct serial link: --port DEVICE, the service subcommands and
// "ports", and the run of a command over a local port. main() adds them next to the DVR's
// options and hands over when the parsed line asks for a local port.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/CameraSession.h"
#include "cli/DirectSession.h"
#include "cli/RunReport.h"
#include "record/Recorder.h"

namespace kes::cli {

struct DirectCommands {
    std::string port;                // --port DEVICE
    std::string echo = "auto";       // --echo
    std::string direction = "none";  // --direction
    CLI::App* ports = nullptr;
    struct Service {
        CLI::App* app;
        ServiceCommand command;
    };
    std::vector<Service> service;
    std::string variant;  // set-model VARIANT
    std::string box;      // set-box 30|25
    int hw = 0, lens = 0, etc = 0;
};

// Adds --port (which excludes --dvr, when that is already there), the service subcommands and
// "ports" to the command line.
void AddDirectCommands(CLI::App& app, DirectCommands& d);

enum class LinkChoice { kDvr, kPort, kPorts };

// Which link the parsed line asks for. `problem` gets a usage message when the line does not
// fit: no link, a service command over the DVR, or a service command for several cameras.
LinkChoice ChooseLink(const DirectCommands& d, bool dvrGiven, size_t idCount, std::string* problem);

// A model variant by caption of the window's radio group (any case) or by index 0..9.
std::optional<int> ParseModelVariant(const std::string& text);

// The serial ports as the window's port list shows them: sorted as the list control sorts.
std::vector<std::string> ListedPorts(const std::string& systemRoot = "/");

// "ports": one port a line on standard output; a note on standard error when there are none.
int RunPorts();

// This system's words for its local ports (cli/platform/PortTexts*.cpp): an example name for
// the help, and what to do when "ports" lists none.
const char* LocalPortExample();
const char* NoPortsAdvice();

// What a run over a local port does, from the parsed line.
struct DirectRun {
    Operation operation = Operation::kVersion;  // unless a service subcommand was given
    UpgradeOptions upgrade;
    ScanOptions scan;
    DirectOptions options;
    bool trace = false;
    std::FILE* out = stdout;               // human output
    record::Recorder* recorder = nullptr;  // the technician's record; null: none kept
};

// version, upgrade, scan or a service command over the local port; the report of the run,
// with its exit code. Ctrl-C and SIGTERM close the port before it returns.
LinkReport RunDirect(const DirectCommands& d, DirectRun run);

}  // namespace kes::cli
