/*
 * Declares the campaign subcommands with CLI11 and turns what was parsed into calls on the
 * campaign functions. AddCampaignCommands must run before parsing, since it stores the subcommand
 * pointers and binds the argument fields that RunCampaignCommand reads afterwards.
 * RunCampaignCommand opens the record first, answers list, status and report straight from it, and
 * builds a runner only for resume and start. Start checks its DVRs and image before it asks for a
 * password, and both running paths wipe the runner's password once the campaign call returns.
 */
#include "cli/CampaignCommand.h"

#include <algorithm>
#include <memory>

#include "cli/CameraSession.h"
#include "cli/Campaign.h"
#include "cli/CampaignPlan.h"
#include "cli/DvrAddress.h"
#include "cli/ExitCodes.h"
#include "cli/PasswordSource.h"
#include "core/AppSettings.h"
#include "dvr/Scram.h"
#include "record/ProcessToken.h"
#include "record/TeamRecord.h"

namespace kes::cli {
namespace {

// Hands rc back unchanged, so a caller can print and leave in one statement. Only a usage error
// adds the pointer to the help; a refused image, for example, prints its reason alone.
int Fail(int rc, const std::string& text) {
    std::fprintf(stderr, "kestrune-cli: %s\n", text.c_str());
    if (rc == kExitUsage)
        std::fprintf(stderr, "Run kestrune-cli campaign --help for the options.\n");
    return rc;
}

// The run's password, for the DVRs without a password file of their own.
bool TakePassword(const CampaignContext& context, bool needed, std::string* password) {
    // With needed false the password stays as the caller had it and neither the settings nor a
    // prompt is touched, so a run whose DVRs all have password files can go unattended.
    if (!needed) return true;
    auto settings = LoadAppSettings();
    // A problem with the settings is only reported; the password may still come from the command
    // line's file or prompt.
    if (!settings.problem.empty())
        std::fprintf(stderr, "kestrune-cli: %s\n", settings.problem.c_str());
    std::string error;
    const bool ok = ObtainPassword({context.passwordFile, context.passwordPrompt,
                                    settings.defaultDvrPassword, settings.defaultPasswordFile},
                                   password, &error);
    // Wiped before the result is looked at, so the copy from the settings is cleared on failure as
    // well as on success.
    scram::Wipe(settings.defaultDvrPassword);
    if (!ok) Fail(kExitUsage, error);
    return ok;
}

}  // namespace

// The options are bound to a's fields by reference and a's subcommand pointers belong to app, so
// both objects must stay alive through parsing and RunCampaignCommand.
void AddCampaignCommands(CLI::App& app, CampaignArgs& a) {
    a.command = app.add_subcommand(
        "campaign",
        "upgrade the cameras of many DVRs as one campaign kept in the record: a plan, a canary, "
        "a stop on failures, a resume after any cut, a status and a report "
        "(docs/campaigns.md)");
    a.command->require_subcommand(1);
    a.command->add_option("--record", a.record,
                          "where the campaign is kept: a SQLite file, or a team's PostgreSQL "
                          "database as postgresql://USER@HOST/DATABASE (default: your own "
                          "record)");

    a.start = a.command->add_subcommand(
        "start",
        "plan a campaign over the DVRs of --inventory and run it (IMAGE for every camera)");
    a.start->add_option("NAME", a.name, "the campaign's name, to resume it by")->required();
    a.start->add_option("IMAGE", a.image, "main firmware image (.bin)")->required();
    a.start->add_option("--sums", a.sums,
                        "a SHA256SUMS file (as sha256sum writes it) that must name IMAGE and "
                        "match it; without it, a SHA256SUMS beside the image is used");
    a.start->add_flag("--loader", a.loader, "write IMAGE as a loader image, from address 0");
    a.start
        ->add_option("--canary", a.canary,
                     "upgrade the first N cameras of the plan alone first; if one fails, the "
                     "campaign stops before any other camera is sent anything")
        ->check(CLI::Range(0, 1000000));
    // The limit is the number of failures tolerated: with 2, the third failure stops the campaign,
    // and with 0 the first one does. The range starts at 0, so the -1 that means no limit can't be
    // typed.
    a.start
        ->add_option("--max-failures", a.maxFailures,
                     "stop the campaign when more than N cameras have failed (the cameras under "
                     "way finish); no limit by default")
        ->check(CLI::Range(0, 1000000));
    a.resume = a.command->add_subcommand(
        "resume",
        "go on with a campaign after Ctrl-C, a crash or a lost network, or join it from another "
        "laptop (a shared PostgreSQL record); a stopped campaign tries its failed cameras again");
    a.resume->add_option("NAME", a.name, "the campaign's name")->required();
    // Both subcommands that run cameras share one lease field, which works because a single call
    // parses only one of them.
    for (CLI::App* run : {a.start, a.resume}) {
        run->add_option("--lease", a.leaseSeconds,
                        "seconds a runner holds a bus without renewing it: a runner that "
                        "vanishes leaves its bus to another this long after (default " +
                            std::to_string(kDefaultLeaseSeconds) + ")")
            ->check(CLI::Range(2u, 3600u));
    }
    a.status = a.command->add_subcommand(
        "status", "the campaign's state, counts by state, time left and each failure");
    a.status->add_option("NAME", a.name, "the campaign's name")->required();
    a.report = a.command->add_subcommand(
        "report", "write the campaign's report, one HTML file that opens offline");
    a.report->add_option("NAME", a.name, "the campaign's name")->required();
    a.report->add_option("--html", a.html, "the file to write")->required();
    a.list = a.command->add_subcommand("list", "the campaigns in the record");
}

int RunCampaignCommand(const CampaignArgs& a, CampaignContext& context) {
    record::RecordStatus status;
    // These three subcommands never build a runner, and they tell OpenRecordAt so through its last
    // argument.
    const bool reading = a.list->parsed() || a.status->parsed() || a.report->parsed();
    std::unique_ptr<record::RecordStore> store = record::OpenRecordAt(a.record, &status, reading);
    if (!store) return Fail(kExitUsage, status.error);

    if (a.list->parsed()) return ListCampaigns(*store, stdout);
    if (a.status->parsed()) return CampaignStatus(*store, a.name, stdout);
    if (a.report->parsed()) return WriteCampaignReport(*store, a.name, a.html, stdout);

    CampaignRunner runner;
    // The campaign's own record keeps each camera's readings and upgrades too, written off the
    // protocol's threads by a writer of its own.
    runner.openRecorder = [where = a.record] {
        // The recorder opens the record again by its location instead of borrowing the store used
        // here. The location is copied into the lambdas, so opening it later doesn't depend on the
        // parsed arguments.
        return std::make_unique<record::Recorder>(
            [where](record::RecordStatus* st, int*) { return record::OpenRecordAt(where, st); },
            [](const std::string& text) {
                std::fprintf(stderr, "kestrune-cli: warning: %s\n", text.c_str());
                std::fflush(stderr);
            });
    };
    runner.jobs = context.jobs;
    runner.acceptNewKeys = context.acceptNewKeys;
    // Zero keeps the runner's default of 60 seconds. The option accepts 2 to 3600, so a zero can't
    // come from the command line.
    if (a.leaseSeconds != 0) runner.leaseSeconds = a.leaseSeconds;
    runner.who = record::ThisProcessToken();

    if (a.resume->parsed()) {
        // The password is asked only when a DVR of the plan has no file of its own.
        std::optional<record::Campaign> found;
        CampaignPlan plan;
        std::string problem;
        // The order matters: found is dereferenced only once it is known to hold a campaign, and
        // the plan's buses are read only after parsing succeeded. Failing any of these steps
        // counts as needing the password, and ResumeCampaign is still called with the name.
        const bool common = !store->GetCampaign(a.name, &found).ok() || !found ||
                            !ParsePlan(found->plan, &plan, &problem) ||
                            std::any_of(plan.buses.begin(), plan.buses.end(), [](const PlanBus& b) {
                                return b.target.passwordFile.empty();
                            });
        if (!TakePassword(context, common, &runner.password)) return kExitUsage;
        const int rc = ResumeCampaign(*store, a.name, runner);
        scram::Wipe(runner.password);
        return rc;
    }

    CampaignStart start;
    start.name = a.name;
    if (context.targets.empty())
        return Fail(kExitUsage, "campaign start needs the DVRs: --inventory FILE (or --dvr).");
    for (const auto& t : context.targets) {
        // Every address and user name is checked before the image is read or a password asked, so
        // one bad entry ends the command with nothing planned.
        if (!ParseDvrAddress(t.address))
            return Fail(kExitUsage, "'" + t.address +
                                        "' is not HOST, HOST:PORT, [IPV6] or "
                                        "[IPV6]:PORT (" +
                                        t.name + ").");
        if (!scram::ValidUserName(t.connect.user))
            return Fail(kExitUsage, "the user name of " + t.name + " is not one a DVR takes.");
        // Pushed once per target in the loop's order, so entry i here belongs to start.targets[i]
        // after the copy below. IDs given on the command line count for every target.
        start.idsGiven.push_back(t.idsGiven || context.idsOnCommandLine);
    }
    // Leases are held per bus, so a bus listed under two entries would break the rule of one
    // runner per bus.
    if (const std::string shared = SharedBus(context.targets); !shared.empty())
        return Fail(kExitUsage, "'" + shared +
                                    "' names a bus that an earlier DVR entry names too; the "
                                    "cameras of one bus go in one entry.");
    start.targets = context.targets;
    start.canary = a.canary;
    start.maxFailures = a.maxFailures;
    start.sums = a.sums;
    start.upgrade.firmware = a.image;
    start.upgrade.loaderUpgrade = a.loader;
    if (!a.sums.empty()) {
        start.upgrade.firmwareDigest.kind = DigestSource::Kind::kSumsFile;
        start.upgrade.firmwareDigest.sumsPath = a.sums;
    }
    // StartCampaign expects the upgrade's image already prepared, so this must come first. An
    // empty string means the image was accepted.
    if (auto refusal = PrepareImages(start.upgrade); !refusal.empty())
        return Fail(kExitFileRefused, refusal);
    for (const auto& line : ImageLines(start.upgrade)) std::printf("%s\n", line.c_str());
    // One DVR without a password file is enough: with three DVRs of which two have files, the
    // password is still asked, once for the run.
    const bool common = std::any_of(context.targets.begin(), context.targets.end(),
                                    [](const DvrTarget& t) { return t.passwordFile.empty(); });
    if (!TakePassword(context, common, &runner.password)) return kExitUsage;
    const int rc = StartCampaign(*store, start, runner);
    scram::Wipe(runner.password);
    return rc;
}

}  // namespace kes::cli
