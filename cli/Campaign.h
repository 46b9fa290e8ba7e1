// Campaigns: one image for the cameras of many buses, kept in the record so that it survives
// any cut. The plan (each bus's cameras, from the inventory or a scan, with the version each
// had), a canary (the first cameras alone; a failure stops everything else), a stop past a
// number of failures, and a resume that skips a camera done once its version confirms it and
// takes a camera cut short first. Several runners (laptops sharing a PostgreSQL record, or
// processes of one) share a campaign by leasing its buses: one runner per bus, a lease that
// runs out when its runner vanishes. Each bus's cameras go through the CLI's own upgrade
// engine (CliSession), as a fleet's do.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/CameraSession.h"
#include "cli/DvrTarget.h"
#include "record/RecordStore.h"
#include "record/Recorder.h"

namespace kes::cli {

// How long a runner's hold on a bus lasts without being renewed: a runner that vanishes (killed,
// its network or its laptop gone) leaves the bus to another this long after its last renewal.
constexpr uint32_t kDefaultLeaseSeconds = 60;

// What `campaign start` sets down in the plan.
struct CampaignStart {
    std::string name;
    UpgradeOptions upgrade;  // its image prepared (PrepareImages)
    std::string sums;        // --sums as given; empty: none
    int canary = 0;
    int maxFailures = -1;  // -1: no limit
    std::vector<DvrTarget> targets;
    // Per target: whether the inventory (or --id) gave its IDs; else its bus is scanned.
    std::vector<bool> idsGiven;
};

// How this process runs a campaign (start and resume alike).
struct CampaignRunner {
    std::string password;  // for the DVRs without a password file of their own
    int jobs = 4;          // buses at once in this process
    uint32_t leaseSeconds = kDefaultLeaseSeconds;
    bool acceptNewKeys = false;
    std::string who;  // who runs it, for the record
    std::FILE* out = stdout;
    // Opens the writer that each camera's readings and upgrade go to as well (the campaign's
    // own record): the history that `record upgrades` shows. Called once the stop signals are
    // taken, as every thread must be started after that. Empty: nowhere.
    std::function<std::unique_ptr<record::Recorder>()> openRecorder;
};

// Each returns an exit code and says what happened on runner.out and standard error.
int StartCampaign(record::RecordStore& store, CampaignStart& start, const CampaignRunner& runner);
int ResumeCampaign(record::RecordStore& store, const std::string& name,
                   const CampaignRunner& runner);
int CampaignStatus(record::RecordStore& store, const std::string& name, std::FILE* out);
int ListCampaigns(record::RecordStore& store, std::FILE* out);
int WriteCampaignReport(record::RecordStore& store, const std::string& name,
                        const std::string& htmlFile, std::FILE* out);

}  // namespace kes::cli
