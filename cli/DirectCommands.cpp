/*
 * Declares the command line of the local serial port, decides from the parsed line which link is
 * wanted, and runs the command there. AddDirectCommands binds the options to the fields of
 * DirectCommands, so that object has to stay in place until parsing is done and the command has
 * run. ChooseLink and RunDirect then find the service command by asking the stored subcommands
 * which one was parsed. RunDirect turns the option texts into settings and runs the session
 * through RunOnWorker, with the event loop serving its window.
 */
#include "cli/DirectCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "cli/FrameTrace.h"
#include "cli/StopSignal.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLine.h"

namespace kes::cli {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// characters are taken as unsigned char since tolower is undefined for negative values.
bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string VariantList() {
    std::string list;
    for (int i = 0; i < 10; ++i)
        list += (i ? ", " : "") + std::to_string(i) + " " + kModelVariantCaptions[i];
    return list;
}

}  // namespace

std::optional<int> ParseModelVariant(const std::string& text) {
    // Only a single digit counts as an index: "7" gives 7, while "10" is compared with the
    // captions like any other text.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
    for (int i = 0; i < 10; ++i) {
        if (SameNoCase(text, kModelVariantCaptions[i])) return i;
    }
    return std::nullopt;
}

void AddDirectCommands(CLI::App& app, DirectCommands& d) {
    auto* port =
        app.add_option("--port", d.port,
                       std::string("serial port wired to the cameras' RS-485 bus, instead of "
                                   "--dvr: a local port (e.g. ") +
                           LocalPortExample() +
                           "; see the ports subcommand), or one on a device server as "
                           "rfc2217://HOST:PORT or socket://HOST:PORT")
            // A device server's URL that cannot be right is bad usage, refused before anything
            // is opened.
            ->check(
                CLI::Validator([](std::string& name) { return CheckSerialName(name); }, "PORT"));
    // The exclusion can only be set when --dvr has been added before this call. Without it a line
    // with both options would parse, and ChooseLink would take the port.
    if (auto* dvr = app.get_option_no_throw("--dvr")) port->excludes(dvr);
    app.add_option("--echo", d.echo,
                   "with --port: does the adapter hear its own transmission? auto (learnt at the "
                   "first frame; default), on or off (see docs/wiring.md)")
        ->check(CLI::IsMember({"auto", "on", "off"}))
        ->needs(port);
    app.add_option("--direction", d.direction,
                   "with --port: who turns the RS-485 transmitter: none (the adapter; default), "
                   "kernel (the driver's RS-485 mode), rts (RTS by this program); options "
                   ",rts-low ,before=MS ,after=MS (see docs/wiring.md)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty result as valid and any other text as the error to show, so
                // the parser's own reason reaches the user.
                std::string why;
                return ParseDirection(text, &why) ? std::string() : why;
            },
            "MODE[,OPTION...]"))
        ->needs(port);

    d.ports = app.add_subcommand("ports", "list the serial ports of this system, one a line");

    // Registers the subcommand in d.service, where ChooseLink and RunDirect look for it, and
    // returns it so that the caller can add its arguments. A subcommand added without this helper
    // would not be found as a service command.
    const auto service = [&](const char* name, const char* help, ServiceCommand command) {
        auto* sub = app.add_subcommand(name, std::string(help) + " (--port only)");
        d.service.push_back({sub, command});
        return sub;
    };
    service("set-model", "set the camera's model variant and print the model it reports",
            ServiceCommand::kSetModel)
        ->add_option("VARIANT", d.variant, "model variant: " + VariantList())
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                return ParseModelVariant(text) ? std::string() : "not a model variant: " + text;
            },
            "VARIANT"));
    service("set-box", "set the BOX variant, 30 or 25 Hz", ServiceCommand::kSetBoxModel)
        ->add_option("HZ", d.box, "30 or 25")
        ->required()
        ->check(CLI::IsMember({"30", "25"}));
    auto* hw = service("set-hw", "set the H/W, Lens and etc versions", ServiceCommand::kSetHwInfo);
    hw->add_option("--hw", d.hw, "H/W version 0..100")->required()->check(CLI::Range(0, 100));
    hw->add_option("--lens", d.lens, "Lens version 0..15")->required()->check(CLI::Range(0, 15));
    hw->add_option("--etc", d.etc, "etc version 0..15")->required()->check(CLI::Range(0, 15));
    service("read-info", "print the camera's H/W, Lens and etc versions (HW Version)",
            ServiceCommand::kReadInfo);
    service("read-model", "print the camera's model", ServiceCommand::kReadModel);
    service("indoor", "image: INDOOR", ServiceCommand::kIndoor);
    service("outdoor", "image: OUTDOOR", ServiceCommand::kOutdoor);
    service("camera-reset", "image: RESET", ServiceCommand::kCameraReset);
    service("af", "focus: AF", ServiceCommand::kAf);
    service("quick-af", "focus: Quick AF", ServiceCommand::kQuickAf);
    service("shading", "image: Shading", ServiceCommand::kShading);
}

// A usage problem is reported through the text, not the return value: a link is returned even
// then, so the caller has to look at problem before acting on the choice.
LinkChoice ChooseLink(const DirectCommands& d, bool dvrGiven, size_t idCount,
                      std::string* problem) {
    problem->clear();
    // Listing ports needs no link, so it is decided before the checks that ask for --dvr or
    // --port. d.ports is set by AddDirectCommands, which must have run.
    if (d.ports->parsed()) return LinkChoice::kPorts;
    const DirectCommands::Service* service = nullptr;
    for (const auto& s : d.service) {
        if (s.app->parsed()) service = &s;
    }
    if (service) {
        if (d.port.empty()) {
            *problem = service->app->get_name() +
                       " works on a local serial port only: give --port DEVICE" +
                       (dvrGiven ? " instead of --dvr." : ".");
        } else if (idCount > 1) {
            *problem = service->app->get_name() + " addresses one camera: give one --id.";
        }
        return LinkChoice::kPort;
    }
    if (!d.port.empty()) return LinkChoice::kPort;
    if (!dvrGiven) *problem = "say where the cameras are: --dvr HOST[:PORT] or --port DEVICE.";
    return LinkChoice::kDvr;
}

std::vector<std::string> ListedPorts(const std::string& systemRoot) {
    std::vector<std::string> listed;
    // Each name goes into its place in the part already sorted, so the list is in order after
    // every step.
    for (const auto& name : SystemSerialPorts(systemRoot)) {
        const size_t at = SortedInsertPosition(listed, name);
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(at), name);
    }
    return listed;
}

int RunPorts() {
    const auto ports = ListedPorts();
    for (const auto& name : ports) std::printf("%s\n", name.c_str());
    if (ports.empty()) {
        // The note goes to standard error so that standard output holds port names only. An empty
        // list still ends with the success code.
        std::fprintf(stderr, "kestrune-cli: this system offers no serial ports. %s\n",
                     NoPortsAdvice());
    }
    return kExitOk;
}

LinkReport RunDirect(const DirectCommands& d, DirectRun run) {
    run.options.device = d.port;
    // The option checks have already refused unknown texts at parsing; the fallbacks cover a
    // DirectCommands filled in some other way.
    run.options.bus.echo = ParseEchoMode(d.echo).value_or(EchoMode::kAuto);
    run.options.bus.direction = ParseDirection(d.direction, nullptr).value_or(Direction{});
    LinkReport report;
    report.name = d.port;
    report.port = d.port;
    std::optional<ServiceRequest> service;
    for (const auto& s : d.service) {
        if (!s.app->parsed()) continue;
        ServiceRequest r;
        r.command = s.command;
        r.modelVariant = ParseModelVariant(d.variant).value_or(0);
        // "25" gives 1 and "30" gives 0. The fields are filled for every service command, whether
        // or not it has the option; the command says which of them matter.
        r.boxVariant = d.box == "25" ? 1 : 0;
        // The ranges checked at parsing, at most 100 here and 15 for the two below, fit in eight
        // bits.
        r.hw = static_cast<uint8_t>(d.hw);
        r.lens = static_cast<uint8_t>(d.lens);
        r.etc = static_cast<uint8_t>(d.etc);
        service = r;
    }
    // The files are checked before the session exists, so a refused file ends the run without the
    // port being opened. A service command takes precedence over the operation and skips this
    // check.
    if (!service && run.operation == Operation::kUpgrade) {
        if (auto refusal = PrecheckFiles(run.upgrade); !refusal.empty()) {
            std::fprintf(stderr, "kestrune-cli: %s\n", refusal.c_str());
            report.exitCode = kExitFileRefused;
            report.error = refusal;
            return report;
        }
    }

    SessionState state;
    RealClock clock;
    // The handlers refer to state and clock, which are declared earlier and therefore outlive
    // stops. The shutdown flag is set before the clock is cancelled, so that code resuming from a
    // cancelled wait already finds it set.
    StopSignals stops([&] { return state.m_Downloading.load() != 0; },
                      [&] {
                          state.m_ShuttingDown = true;
                          clock.Cancel();
                      },
                      "interrupted; closing the port.", stderr);
    EventLoop loop;
    FrameTrace trace(stderr);
    // The bar is drawn only when the output is a terminal; redirected to a file or a pipe,
    // progress comes as separate lines without carriage returns.
    CliWindow window(loop, state, run.out, isatty(fileno(run.out)) == 1);
    DirectSession session(loop, clock, state, window, run.out, stderr,
                          run.trace ? &trace : nullptr);
    session.Record().Attach(run.recorder, {"", kLocalDvrName, run.options.device, 0, 0},
                            LocalUserName());

    report.exitCode = RunOnWorker(loop, [&] {
        // The service command is tested first because run.operation holds a value even when a
        // service subcommand was given.
        if (service) return session.Service(run.options, *service);
        switch (run.operation) {
            case Operation::kVersion:
                return session.Version(run.options);
            case Operation::kUpgrade:
                return session.Upgrade(run.options, run.upgrade);
            case Operation::kScan:
                return session.Scan(run.options, run.scan);
        }
        // Reached only with an operation that no case names; it gives the lambda a result on that
        // path too.
        return kExitUsage;
    });
    // The outcomes and the link error are collected after the worker's run has given its exit
    // code, while the session still exists.
    report.cameras = session.Outcomes();
    report.error = session.LinkError();
    if (report.exitCode == kExitInterrupted)
        std::fprintf(stderr, "kestrune-cli: stopped; the port is closed.\n");
    return report;
}

}  // namespace kes::cli
