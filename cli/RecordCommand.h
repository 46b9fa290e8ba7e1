// kestrune-cli record: the technician's record read from a terminal. "cameras" lists the
// inventory (each camera's last known version), "upgrades" the history, "export" writes all
// of it as JSON (docs/record.md) or CSV. With --dvr before "record", the daemon's record of
// that DVR is read over the link instead.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record/RecordStore.h"
#include "record/Recorder.h"

namespace kes::cli {

struct RecordCommands {
    CLI::App* record = nullptr;
    CLI::App* cameras = nullptr;
    CLI::App* upgrades = nullptr;
    CLI::App* exportCmd = nullptr;
    record::CameraFilter cameraFilter;
    record::UpgradeFilter upgradeFilter;
    bool exportJson = false;
    bool exportCsv = false;
    std::string file;  // --file: another record file than the technician's
};

void AddRecordCommands(CLI::App& app, RecordCommands& r);
bool RecordAsked(const RecordCommands& r);

// The record's file for this run: --file, else the technician's; empty with *why when none.
std::string RecordFile(const RecordCommands& r, std::string* why);

// Runs cameras, upgrades or export on the technician's record (or --file); an exit code.
// json: rows as JSON instead of a table.
int RunRecord(const RecordCommands& r, bool json, std::FILE* out);

// The tables and their closing advice, for the local record and the daemon's alike.
void PrintCameras(std::FILE* out, const std::vector<record::CameraRow>& rows);
void PrintUpgrades(std::FILE* out, const std::vector<record::UpgradeRow>& rows);
// The export as CSV: one row per reading and per upgrade, oldest first.
std::string ExportCsv(const std::vector<record::Reading>& readings,
                      const std::vector<record::UpgradeRow>& upgrades);

struct DvrTarget;
// "record cameras" or "record upgrades" of the DVR's own record, over the link (read only, as
// the logged-in user); an exit code.
int RunRecordOverLink(const RecordCommands& r, const DvrTarget& target,
                      const std::string& passwordFile, bool passwordPrompt, bool json,
                      std::FILE* out);

// The technician's record for a run of camera commands: its writer, or null when the user
// turned it off (KESTRUNE_RECORD=off) or no folder is known. Warnings go to err; so does a
// note when the open found upgrades cut short.
std::unique_ptr<record::Recorder> OpenTechnicianRecord(std::FILE* err);

}  // namespace kes::cli
