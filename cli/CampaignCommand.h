// `kestrune-cli campaign start|resume|status|report|list`: the command line of campaigns
// (cli/Campaign.h) and the record they are kept in (--record: a SQLite file, by default the
// technician's record, or a team's PostgreSQL database, postgresql://...).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli/DvrTarget.h"

namespace kes::cli {

struct CampaignArgs {
    CLI::App* command = nullptr;
    CLI::App* start = nullptr;
    CLI::App* resume = nullptr;
    CLI::App* status = nullptr;
    CLI::App* report = nullptr;
    CLI::App* list = nullptr;
    std::string record;
    std::string name;
    std::string image;
    std::string sums;
    bool loader = false;
    int canary = 0;
    int maxFailures = -1;
    unsigned leaseSeconds = 0;
    std::string html;
};

void AddCampaignCommands(CLI::App& app, CampaignArgs& args);

// What the program's own options give a campaign.
struct CampaignContext {
    std::vector<DvrTarget> targets;  // from --inventory or --dvr
    bool idsOnCommandLine = false;   // --id was given
    int jobs = 4;
    std::string passwordFile;
    bool passwordPrompt = false;
    bool acceptNewKeys = false;
};

// Runs the campaign command that was parsed; the exit code.
int RunCampaignCommand(const CampaignArgs& args, CampaignContext& context);

}  // namespace kes::cli
