// kestrune-cli: the program's DVR-side operations from a terminal, for scripts and batches.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "cli/CampaignCommand.h"
#include "cli/DirectCommands.h"
#include "cli/DvrAddress.h"
#include "cli/DvrTarget.h"
#include "cli/Fleet.h"
#include "cli/Inventory.h"
#include "cli/JsonReport.h"
#include "cli/PasswordSource.h"
#include "cli/RecordCommand.h"
#include "cli/StopSignal.h"
#include "cli/UpgradeCommand.h"
#include "core/AppSettings.h"
#include "dvr/Scram.h"
#include "dvr/Tls.h"

namespace {

using namespace kes::cli;

// How many DVRs run at once by default: enough for a handful of sites, few enough that a
// small machine is not swamped by the TLS handshakes and the links' threads.
constexpr int kDefaultJobs = 4;

// The targets of a DVR run: the inventory's, or one per --dvr with the shared options.
bool CollectTargets(const std::vector<std::string>& dvrs, const std::string& inventory,
                    const DvrTarget& base, std::vector<DvrTarget>* targets, std::string* error) {
    // --inventory and --dvr exclude each other on the command line, so the loop below runs only
    // without an inventory.
    if (!inventory.empty()) return ReadInventory(inventory, base, targets, error);
    for (const auto& address : dvrs) {
        // Each target starts as a full copy of the shared options. Two --dvr give two targets that
        // differ only in address and name.
        DvrTarget t = base;
        t.address = address;
        t.name = address;
        targets->push_back(t);
    }
    return true;
}

}  // namespace

// Works in stages whose order matters: declare the options, parse, hand campaign and record
// commands to their own runners, then check the camera command completely before anything is sent.
// A run takes one of three paths, simulated, local port or DVRs, and each fills the same list of
// reports. The exit code, tables and JSON document are made from that list at the end.
int main(int argc, char** argv) {
    CLI::App app{
        "kestrune-cli: upgrade the firmware of cameras behind a DVR or on a local serial "
        "port, from a terminal.",
        "kestrune-cli"};
    app.footer(std::string("\nThe password is never taken from the command line: it comes from "
                           "--password-file, the environment variable KESTRUNE_PASSWORD, the "
                           "default DVR password setting, or a prompt.\n\n") +
               kExitCodeHelp);
    // A run needs exactly one command; without one, parsing fails and the usage code is returned.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "print this help with every command's options");

    std::vector<std::string> dvrs;
    std::string passwordFile, inventory;
    DvrTarget base;
    // connect, and keys further down, refer into base. What the parser stores through them is
    // therefore in base when CollectTargets copies it for each DVR.
    ConnectOptions& connect = base.connect;
    bool passwordPrompt = false, trace = false, json = false;
    int jobs = kDefaultJobs;
    // The values collect in order of appearance; their form is checked later with ParseDvrAddress,
    // so that the message can explain it.
    auto* dvrOption =
        app.add_option("--dvr", dvrs,
                       "DVR address, HOST or HOST:PORT, [IPV6] or [IPV6]:PORT (port 80 by "
                       "default); repeat it to run several DVRs in parallel");
    auto* inventoryOption =
        app.add_option("--inventory", inventory,
                       "TOML file naming the DVRs to run, each with its address, user, password "
                       "file, port and IDs (see docs/fleet-upgrades.md)")
            ->check(CLI::ExistingFile)
            ->excludes(dvrOption);
    app.add_option("--jobs", jobs, "how many DVRs run at once")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_flag("--json", json,
                 "print one JSON document with every camera's result on standard output "
                 "(schema: docs/cli-json.md); the text goes to standard error");
    app.add_option("--user", connect.user, "DVR user")->capture_default_str();
    app.add_option("--password-file", passwordFile, "read the DVR password from this file")
        ->check(CLI::ExistingFile);
    app.add_flag("--password-prompt", passwordPrompt, "always ask for the password");
    app.add_option("--dvr-port", connect.dvrPort, "the DVR's port: COM1, COM2, COM3 or CoC")
        ->check(CLI::IsMember({"COM1", "COM2", "COM3", "CoC"}))
        ->capture_default_str();
    app.add_option("--channel", connect.channel, "coax channel 1..16 (with --dvr-port CoC)")
        ->check(CLI::Range(1, 16));
    // The delimiter splits a list before the range check: 1,2,3 becomes three IDs, and each must
    // lie in 1..255.
    app.add_option("--id", connect.ids,
                   "RS485 ID 1..255 of the camera; repeat it, or give a list 1,2,3, for a batch")
        ->delimiter(',')
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    app.add_option("--rev", connect.rev, "model revision of the cameras: 1 or 2")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    // Like connect, this is part of base, so the key options reach each DVR's target too.
    KeyOptions& keys = base.keys;
    app.add_option("--dvr-fingerprint", keys.fingerprint,
                   "the DVR's key as 'kestrune-dvrd fingerprint' prints it (SHA256:...); only "
                   "this key is accepted, whatever the known-DVRs file says");
    app.add_flag("--accept-new-dvr-key", keys.acceptNew,
                 "trust and pin a DVR key met for the first time without asking");
    app.add_flag("--trace", trace,
                 "write every frame and block sent and every byte received, "
                 "with a timestamp, in hex, on standard error");

    // Options of the program are taken after the command as well (scan --json): the commands
    // made from here on inherit this.
    app.fallthrough();
    // The pointers to the commands are kept because parsed() on them later tells which command was
    // given.
    auto* version = app.add_subcommand("version", "read and print the camera's version text");
    UpgradeOptions upgrade;
    auto* upgradeCmd = app.add_subcommand("upgrade", "download a firmware image to the camera");
    upgradeCmd->add_option("FILE", upgrade.firmware, "main firmware image (.bin)");
    upgradeCmd->add_option("--loader", upgrade.loader, "loader image (.bit) to send after it");
    upgradeCmd->add_flag("--loader-upgrade", upgrade.loaderUpgrade,
                         "write FILE as a loader image, from address 0");
    upgradeCmd->add_flag("--blind", upgrade.blind,
                         "upgrade cameras that do not answer Read Version, without waiting "
                         "for their answers");
    UpgradeFlags upgradeFlags;
    // Puts --dry-run and --type straight into upgrade, while the digests wait in upgradeFlags
    // until TakeUpgradeFlags has checked them.
    AddUpgradeOptions(*upgradeCmd, upgrade, upgradeFlags);
    bool skipDone = false;
    upgradeCmd->add_flag("--skip-done", skipDone,
                         "leave a camera alone when your record shows this image put on it and "
                         "its version still reads as it did after that upgrade (a second run of "
                         "the same upgrade changes nothing)");
    ScanOptions scan;
    auto* scanCmd = app.add_subcommand(
        "scan", "ask every ID of a range for its version and list the cameras that answer");
    scanCmd->add_option("--from", scan.from, "first RS485 ID (first channel on CoC)")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    scanCmd->add_option("--to", scan.to, "last RS485 ID (last channel on CoC, at most 16)")
        ->check(CLI::Range(1, 255))
        ->capture_default_str();
    scanCmd
        ->add_option("--wait", scan.waitMs,
                     "milliseconds to wait for each ID's answer; raise it for a DVR whose "
                     "network round trip is long")
        ->check(CLI::Range(kScanReplyWindowMs, 2000u))
        ->capture_default_str();
    DirectCommands direct;
    AddDirectCommands(app, direct);
    CampaignArgs campaign;
    AddCampaignCommands(app, campaign);
    // Has to come after AddDirectCommands, which is given the app to add its options to. The
    // lookup that does not throw leaves the rule out if there is no such option.
    if (auto* port = app.get_option_no_throw("--port")) port->excludes(inventoryOption);
    RecordCommands recordCmds;
    AddRecordCommands(app, recordCmds);

    try {
        app.parse(argc, argv);
        // These two checks throw the parser's own error type, so they end in the same handler as a
        // parse error, with its usage hint and JSON document. They concern several options at
        // once, which a check on a single option cannot express.
        if (upgradeCmd->parsed() && upgrade.firmware.empty() && upgrade.loader.empty())
            throw CLI::ValidationError("upgrade", "give FILE, --loader FILE, or both");
        // Equal bounds are accepted and scan a single ID.
        if (scanCmd->parsed() && scan.from > scan.to)
            throw CLI::ValidationError("scan", "--from must not be above --to");
    } catch (const CLI::CallForHelp& e) {
        // A request for help is a ParseError too, so it has to be caught before the general
        // handler, which would report it as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; the parser's own code is dropped and kExitUsage
        // returned, so scripts see one code for all usage errors.
        app.exit(e);
        std::fprintf(stderr, "Run kestrune-cli --help for the options.\n");
        // --json promises one document whatever the outcome; the parse may have stopped before
        // the flag was taken, so the arguments themselves tell. Without a camera command
        // there is no document to give.
        const bool jsonAsked = json || std::any_of(argv + 1, argv + argc, [](const char* a) {
                                   return std::string_view(a) == "--json";
                               });
        const std::optional<Operation> command =
            version->parsed()      ? std::optional(Operation::kVersion)
            : upgradeCmd->parsed() ? std::optional(Operation::kUpgrade)
            : scanCmd->parsed()    ? std::optional(Operation::kScan)
                                   : std::nullopt;
        if (jsonAsked && command) {
            // The images have not been prepared at this point, so the document gets no upgrade
            // options to describe.
            const UpgradeFacts facts{upgrade.dryRun, nullptr};
            std::fprintf(stdout, "%s\n",
                         JsonText(JsonReport(*command, {}, kExitUsage, e.what(), facts)).c_str());
        }
        return kExitUsage;
    }
    if (campaign.command->parsed()) {
        CampaignContext context;
        std::string problem;
        // A campaign command may come without any DVR. Targets are collected only when some were
        // given, and the list is otherwise left empty for the command to judge.
        if ((!dvrs.empty() || !inventory.empty()) &&
            !CollectTargets(dvrs, inventory, base, &context.targets, &problem)) {
            std::fprintf(stderr, "kestrune-cli: %s\n", problem.c_str());
            return kExitUsage;
        }
        // The option is asked for its count because connect.ids alone does not show whether the
        // user typed --id or a default stands there.
        context.idsOnCommandLine = app.get_option("--id")->count() > 0;
        context.jobs = jobs;
        context.passwordFile = passwordFile;
        context.passwordPrompt = passwordPrompt;
        context.acceptNewKeys = keys.acceptNew;
        return RunCampaignCommand(campaign, context);
    }
    if (RecordAsked(recordCmds)) {
        // Without a DVR, the record command is run here, with no link.
        if (dvrs.empty() && inventory.empty()) return RunRecord(recordCmds, json, stdout);
        // Over a link exactly one --dvr is accepted. An inventory fails this test as well, because
        // dvrs is then empty. A record file or an export is refused beside a DVR.
        if (dvrs.size() != 1 || !recordCmds.file.empty() || recordCmds.exportCmd->parsed()) {
            std::fprintf(stderr,
                         "kestrune-cli: the DVR's record is read from one --dvr, with 'record "
                         "cameras' or 'record upgrades'.\n");
            return kExitUsage;
        }
        DvrTarget target = base;
        target.address = target.name = dvrs.front();
        return RunRecordOverLink(recordCmds, target, passwordFile, passwordPrompt, json, stdout);
    }
    // kScan is also what is left when none of the three commands was given, so this value alone
    // does not prove that a scan was asked for. cameraCommand settles that, and --json is refused
    // without it.
    const Operation operation = version->parsed()      ? Operation::kVersion
                                : upgradeCmd->parsed() ? Operation::kUpgrade
                                                       : Operation::kScan;
    const bool cameraCommand = version->parsed() || upgradeCmd->parsed() || scanCmd->parsed();
    if (json && !cameraCommand) {
        std::fprintf(stderr, "kestrune-cli: --json goes with version, upgrade and scan.\n");
        return kExitUsage;
    }
    // The JSON document owns standard output; everything for a person goes to standard error.
    std::FILE* out = json ? stderr : stdout;
    // Holds a pointer to upgrade, not a copy, so the document written at the end sees what the
    // later checks and prepareImages put there.
    const UpgradeFacts facts{upgrade.dryRun, upgradeCmd->parsed() ? &upgrade : nullptr};
    // A run that ends before any link has run still gives its document.
    const auto fail = [&](int rc, const std::string& text) {
        std::fprintf(stderr, "kestrune-cli: %s\n", text.c_str());
        // The hint about --help is for usage errors; a refused image file would not be helped by
        // it.
        if (rc == kExitUsage) std::fprintf(stderr, "Run kestrune-cli --help for the options.\n");
        if (json)
            std::fprintf(stdout, "%s\n",
                         JsonText(JsonReport(operation, {}, rc, text, facts)).c_str());
        return rc;
    };
    const auto Usage = [&](const std::string& text) { return fail(kExitUsage, text); };

    // An empty result means that the text is malformed. It is refused here, before any connection,
    // and not later as a key that does not match.
    if (!keys.fingerprint.empty() && kes::tls::NormaliseFingerprint(keys.fingerprint).empty()) {
        return Usage("'" + keys.fingerprint +
                     "' is not a DVR fingerprint: give it as 'kestrune-dvrd fingerprint' prints "
                     "it, SHA256:...");
    }
    std::string linkProblem;
    const bool dvrGiven = !dvrs.empty() || !inventory.empty();
    if (upgradeCmd->parsed()) {
        // An inventory counts as a link too, through dvrGiven.
        const bool linkGiven = dvrGiven || !direct.port.empty();
        // Must run before SimulatedOnly is asked and before the images are prepared: it checks
        // --type and sets the digests that the files have to match.
        if (auto problem = TakeUpgradeFlags(upgradeFlags, linkGiven, upgrade); !problem.empty())
            return Usage(problem);
    }
    // A dry run with --type needs no link at all.
    const bool simulated = upgradeCmd->parsed() && SimulatedOnly(upgrade);
    // In a simulated run kDvr only fills the variable, because the simulated branch is tested
    // first below. ChooseLink is not asked, as it could report a missing link that this run does
    // not need.
    const LinkChoice link = simulated
                                ? LinkChoice::kDvr
                                : ChooseLink(direct, dvrGiven, connect.ids.size(), &linkProblem);
    if (!linkProblem.empty()) return Usage(linkProblem);
    // Listing the ports needs no image, record or password, so it leaves before any of these is
    // touched.
    if (link == LinkChoice::kPorts) return RunPorts();
    // Counted on the option for the same reason as in a campaign: the ID list can hold a default
    // that nobody typed.
    if (scanCmd->parsed() && app.get_option("--id")->count() > 0)
        return Usage("scan asks a range of IDs (--from, --to), not --id.");
    // Each image is read and checked once, before anything goes out: every camera of the run
    // is sent these bytes.
    const auto prepareImages = [&] {
        // A refusal goes through fail, so it reaches the JSON document as well. The callers return
        // any code other than kExitOk at once.
        if (auto refusal = PrepareImages(upgrade); !refusal.empty())
            return fail(kExitFileRefused, refusal);
        for (const auto& line : ImageLines(upgrade)) std::fprintf(out, "%s\n", line.c_str());
        // Output to a pipe or file is buffered, so without the flush these lines could appear long
        // after the upgrade has begun.
        std::fflush(out);
        return kExitOk;
    };

    // The technician's record of this run (none for a dry run: no camera is touched).
    // Its writer thread starts before the run's stop signals are taken: it must not take them.
    std::unique_ptr<kes::record::Recorder> recorder;
    if (!upgrade.dryRun) StartOutsideStopSignals([&] { recorder = OpenTechnicianRecord(stderr); });

    std::vector<LinkReport> reports;
    if (simulated) {
        // Each of the three paths prepares the images itself, because the DVR path must first get
        // through the checks on its targets.
        if (int rc = prepareImages(); rc != kExitOk) return rc;
        reports.push_back(RunSimulated(upgrade, connect.ids, connect.rev, out));
    } else if (link == LinkChoice::kPort) {
        if (upgradeCmd->parsed()) {
            if (int rc = prepareImages(); rc != kExitOk) return rc;
        }
        // The recorder is only lent to the run; main owns it until the end. It is null in a dry
        // run, and the sessions then keep no record.
        DirectRun run{operation, upgrade, scan,          {"", connect.ids, connect.rev},
                      trace,     out,     recorder.get()};
        reports.push_back(RunDirect(direct, run));
    } else {
        std::vector<DvrTarget> targets;
        std::string problem;
        if (!CollectTargets(dvrs, inventory, base, &targets, &problem)) return Usage(problem);
        // The whole list is checked before the first DVR is contacted: one bad entry among ten
        // ends the run with nothing sent to the other nine.
        for (const auto& t : targets) {
            // A scan is exempt, since on CoC it goes through channels with --from and --to and
            // does not use the ID list.
            if (t.connect.dvrPort == "CoC" && t.connect.ids.size() > 1 && !scanCmd->parsed()) {
                // On a coax port the channel picks the camera and the ID is not asked: a batch
                // would upgrade the same camera again and report it under the next ID.
                return Usage(
                    "--dvr-port CoC reaches the one camera of its --channel; several "
                    "--id cannot be told apart there (" +
                    t.name + "). Upgrade one channel per run.");
            }
            if (!ParseDvrAddress(t.address)) {
                // The quoted address is cut to the permitted length, so an overlong one is not
                // echoed whole.
                const size_t shown = std::min(t.address.size(), kMaxDvrAddressLength);
                return Usage("--dvr '" + t.address.substr(0, shown) +
                             "' is not HOST, HOST:PORT, [IPV6] or [IPV6]:PORT (port 1..65535, at "
                             "most " +
                             std::to_string(kMaxDvrAddressLength) + " characters).");
            }
            if (!kes::scram::ValidUserName(t.connect.user)) {
                // The link carries no longer name: the DVR could never be asked.
                return Usage("the user name (--user) must be 1 to " +
                             std::to_string(kes::scram::kMaxUserName) +
                             " bytes without control characters" +
                             (inventory.empty() ? "." : " (" + t.name + ")."));
            }
        }
        // Targets can run at the same time, so two entries on one bus would put two upgrades on
        // the same wire. Entries are compared only after each address has proved to be well
        // formed.
        if (const std::string shared = SharedBus(targets); !shared.empty())
            return Usage("'" + shared +
                         "' names a bus that an earlier DVR entry names too; "
                         "the cameras of one bus go in one entry, one after another.");
        // With several DVRs the one fingerprint could match at most one of them, and the others
        // would be refused.
        if (targets.size() > 1 && !keys.fingerprint.empty())
            return Usage(
                "--dvr-fingerprint names one DVR's key; with several DVRs pin each key "
                "first, or give fingerprint in an inventory.");
        if (upgradeCmd->parsed()) {
            // Comes after the target checks, so a mistake in the addresses is reported without
            // reading the images, and before the password is asked for, so a refused file costs no
            // prompt.
            if (int rc = prepareImages(); rc != kExitOk) return rc;
        }

        FleetRequest request;
        request.operation = operation;
        // A copy, so it must be taken after prepareImages; taken earlier it would lack the loaded
        // images.
        request.upgrade = upgrade;
        request.scan = scan;
        request.trace = trace;
        request.jobs = jobs;
        request.out = out;
        request.recorder = recorder.get();
        request.skipDone = skipDone;
        const bool single = targets.size() == 1;
        // Terminal output is for one DVR only, because several running at once write to the same
        // stream. With --json, out is standard error, so that is the stream tested.
        request.terminal = single && isatty(fileno(out)) == 1;
        // A question about an unknown key needs a person at standard input and a single DVR, so
        // that it is clear which one is meant. In a script, or with several DVRs, nothing is
        // asked.
        request.keyQuestions = single && isatty(STDIN_FILENO) == 1;
        const bool commonPassword = std::any_of(
            targets.begin(), targets.end(), [](const auto& t) { return t.passwordFile.empty(); });
        // The shared password is obtained once, and only if some target has no password file of
        // its own. With three DVRs of which two name a file, it is still needed for the third;
        // with all three naming one, there is no prompt.
        if (commonPassword) {
            auto settings = kes::LoadAppSettings();
            // A problem with the settings is only a warning, since the password can still come
            // from another source.
            if (!settings.problem.empty())
                std::fprintf(stderr, "kestrune-cli: %s\n", settings.problem.c_str());
            std::string passwordError;
            if (!ObtainPassword({passwordFile, passwordPrompt, settings.defaultDvrPassword,
                                 settings.defaultPasswordFile},
                                &request.password, &passwordError))
                return fail(kExitUsage, passwordError);
            // The default password has served its purpose once ObtainPassword has succeeded, so it
            // does not stay in memory during the run.
            kes::scram::Wipe(settings.defaultDvrPassword);
        }
        // Each DVR's session wipes its own copy once its run is done.
        reports = RunFleet(targets, request);
        // RunFleet has returned, so no session needs the request's copy any more.
        kes::scram::Wipe(request.password);
        // Said for a single DVR only; with several, PrintLinkSummary tells how each one ended.
        if (single && reports.front().exitCode == kExitInterrupted) {
            std::fprintf(stderr,
                         "kestrune-cli: stopped; the port is closed and the DVR logged out.\n");
        }
    }

    // Computed once and used for both the JSON document and the exit status, so the two cannot
    // disagree.
    const int rc = CombinedExitCode(reports);
    // Goes to out, which is standard error under --json, so the table never mixes with the
    // document.
    if (operation == Operation::kUpgrade) PrintUpgradeTable(out, reports);
    PrintLinkSummary(stderr, reports);
    if (json) {
        const std::string text = JsonText(JsonReport(operation, reports, rc, "", facts));
        // Written last and in one piece, after every link has ended; standard output then holds
        // nothing but the document.
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
    }
    return rc;
}
