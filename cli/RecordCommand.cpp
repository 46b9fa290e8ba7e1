/*
 * Defines the record subcommands and answers them from a record file: it opens the file, queries
 * the rows and prints them as a table, JSON or CSV. The parser writes the options straight into a
 * RecordCommands, so AddRecordCommands must come first, then the parse, then RunRecord, which
 * picks its query by the subcommand that was parsed. The table printers take plain rows and know
 * nothing of the store, so rows that came from a DVR can use them too. The writer that a run of
 * camera commands keeps its record with is also opened here.
 */
#include "cli/RecordCommand.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "cli/CameraSession.h"
#include "cli/ExitCodes.h"
#include "core/Utf8Path.h"
#include "record/OpenRecord.h"
#include "record/RecordJson.h"
#include "record/RecordPaths.h"
#include "record/Schema.h"

namespace kes::cli {
namespace {

// "2026-12-18 12:47:35" of a time the record keeps; "-" for none.
std::string Shown(int64_t ms) {
    // Zero means no time was kept, so it must not be shown as a date in 1970.
    if (ms == 0) return "-";
    std::string text = record::UtcText(ms);
    // Needs a text of at least 19 characters with the date in characters 0 to 9: character 10 is
    // then the separator, and the first 19 characters end with the seconds. Whatever follows them
    // is cut off.
    text[10] = ' ';
    return text.substr(0, 19);
}

// Channel 0 stands for a port without channels and is left out. Port "CoC" with channel 3 gives
// "CoC CH3".
std::string PlaceText(const record::CameraPlace& p) {
    return p.channel != 0 ? p.port + " CH" + std::to_string(p.channel) : p.port;
}

// A DVR without a name is shown by its key fingerprint, so that its rows can still be told from
// another's.
std::string DvrText(const record::CameraPlace& p) {
    return p.dvrName.empty() ? p.dvrFingerprint : p.dvrName;
}

// Goes over the rows twice, because a column's width is known only once its longest cell has been
// seen. Each cell but the last of its row is filled up to that width plus two blanks: in a column
// 6 wide, "CoC" gets 6 - 3 + 2 = 5. The last cell gets none, so no line ends in blanks. Rows may
// differ in length, since the widths only grow.
void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// Quotes a field only when it holds a comma, a quote or a line break, which would otherwise end
// the field or the row early. A quote inside is doubled: a"b becomes "a""b".
std::string Csv(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Each field goes through Csv, so callers pass raw text. The comma goes before each field but the
// first, which keeps empty fields as empty columns; the row ends in CRLF, as is usual for CSV.
std::string CsvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + Csv(fields[i]);
    return line + "\r\n";
}

// A running upgrade shows how far it got, for example "running, block 12 of 300". Any other shows
// its outcome, or its state when no outcome was kept, so the cell is blank only when both are.
std::string OutcomeText(const record::UpgradeRow& u) {
    if (u.state == record::kUpgradeRunning)
        return "running, block " + std::to_string(u.block) + " of " + std::to_string(u.blocks);
    return u.outcome.empty() ? u.state : u.outcome;
}

}  // namespace

// The options and the export callback hold references into r, so r must stay at the same address
// and outlive the parse.
void AddRecordCommands(CLI::App& app, RecordCommands& r) {
    r.record = app.add_subcommand(
        "record",
        "read the record of every camera seen and every upgrade (this computer's, or with "
        "--dvr before 'record', the DVR's own)");
    // Exactly one subcommand must be given. RunRecord relies on it: what is neither cameras nor
    // upgrades is taken to be export.
    r.record->require_subcommand(1);
    r.record->add_option("--file", r.file,
                         "read this record file instead of this computer's (see "
                         "docs/record.md)");
    r.cameras = r.record->add_subcommand(
        "cameras", "each camera's last known version, type and model, where and when");
    r.cameras->add_option("--version-not", r.cameraFilter.versionNot,
                          "only cameras whose version text does not hold TEXT (those still to "
                          "upgrade)");
    r.cameras->add_option("--dvr", r.cameraFilter.dvr,
                          "only the cameras of this DVR, by its name or key fingerprint "
                          "('local' for this computer's ports)");
    r.upgrades = r.record->add_subcommand("upgrades", "the upgrades, newest first");
    r.upgrades->add_option("--dvr", r.upgradeFilter.dvr,
                           "only the upgrades on this DVR, by its name or key fingerprint");
    r.upgrades->add_option("--dvr-port", r.upgradeFilter.port,
                           "only the upgrades on this port (COM2, CoC, /dev/ttyUSB0)");
    r.upgrades->add_option("--id", r.upgradeFilter.rs485Id, "only the camera with this RS485 ID")
        ->check(CLI::Range(1, 255));
    r.upgrades->add_option("--last", r.upgradeFilter.limit, "only the newest N upgrades")
        ->check(CLI::Range(1, 100000));
    r.exportCmd = r.record->add_subcommand(
        "export", "write the whole record: the inventory, every reading and every upgrade");
    auto* json = r.exportCmd->add_flag("--json", r.exportJson,
                                       "as one JSON document (schema: docs/record.md)");
    auto* csv =
        r.exportCmd->add_flag("--csv", r.exportCsv, "as CSV: one line per reading and per upgrade");
    // This bars giving both formats, and the callback below bars giving neither. Together they
    // leave exactly one, so RunRecord can take "not JSON" to mean CSV.
    json->excludes(csv);
    r.exportCmd->callback([&r] {
        if (!r.exportJson && !r.exportCsv)
            throw CLI::ValidationError("export", "give --json or --csv");
    });
}

// The pointer is null until AddRecordCommands has run, and the question is then simply answered
// with no.
bool RecordAsked(const RecordCommands& r) { return r.record && r.record->parsed(); }

// A file given with --file is returned before the setting is looked at, so it can be read even
// while the record is turned off. *why is written only when the result is empty.
std::string RecordFile(const RecordCommands& r, std::string* why) {
    if (!r.file.empty()) return r.file;
    const std::string path = record::TechnicianRecordPath();
    // The "off" value comes back in place of a path, so it must be caught here, before anyone
    // opens a file of that name.
    if (path == record::kRecordOff) {
        *why = "the record is turned off (" + std::string(record::kRecordEnv) + "=off).";
        return {};
    }
    if (path.empty()) *why = "no folder for the record is known (HOME is not set).";
    return path;
}

void PrintCameras(std::FILE* out, const std::vector<record::CameraRow>& rows) {
    if (rows.empty()) {
        std::fprintf(out, "No camera in the record matches.\n");
        return;
    }
    std::vector<std::vector<std::string>> table{
        {"DVR", "PORT", "ID", "TYPE", "MAIN", "LOADER", "MODEL", "SEEN (UTC)", "BY"}};
    for (const auto& c : rows) {
        // A version text that yields no main part is shown whole in the MAIN column, so that an
        // unusual text is not lost. The dash appears there only when there is no version text at
        // all.
        const VersionParts v = SplitVersionText(c.versionText);
        table.push_back({DvrText(c.place), PlaceText(c.place), std::to_string(c.place.rs485Id),
                         c.cameraType.empty() ? "-" : c.cameraType,
                         v.main.empty() ? (c.versionText.empty() ? "-" : c.versionText) : v.main,
                         v.loader.empty() ? "-" : v.loader, c.model.empty() ? "-" : c.model,
                         Shown(c.seenMs), c.who.empty() ? "-" : c.who + " (" + c.via + ")"});
    }
    PrintTable(out, table);
}

void PrintUpgrades(std::FILE* out, const std::vector<record::UpgradeRow>& rows) {
    if (rows.empty()) {
        std::fprintf(out, "No upgrade in the record matches.\n");
        return;
    }
    std::vector<std::vector<std::string>> table{
        {"STARTED (UTC)", "DVR", "PORT", "ID", "IMAGE", "OUTCOME", "BY"}};
    // A camera cut short and not upgraded since still waits in its loader (rows: newest first).
    int cut = 0;
    // Places where a later upgrade succeeded. The key holds the DVR's fingerprint and not its
    // name, which may be empty, and the channel and ID, since cameras can share a port.
    std::set<std::tuple<std::string, std::string, int, int>> upgradedSince;
    for (const auto& u : rows) {
        const auto place =
            std::make_tuple(u.place.dvrFingerprint, u.place.port, u.place.channel, u.place.rs485Id);
        // Works only because the rows run from newest to oldest: a place already in the set had
        // its success after the row at hand. A success on Tuesday thus clears a cut on Monday,
        // while a success on Monday does not clear a cut on Tuesday. Rows in another order would
        // give wrong advice below.
        if (u.ok == true) upgradedSince.insert(place);
        if (u.state == record::kUpgradeCutShort && !upgradedSince.contains(place)) ++cut;
        table.push_back({Shown(u.startMs), DvrText(u.place), PlaceText(u.place),
                         std::to_string(u.place.rs485Id), u.imageName, OutcomeText(u),
                         u.who + " (" + u.via + ")"});
    }
    PrintTable(out, table);
    if (cut != 0) {
        std::fprintf(out,
                     "\n%d camera%s cut short and not upgraded since: such a camera stays in "
                     "its loader, and answers no scan, until it gets a whole image. Run the "
                     "upgrade again with the same image and ID.\n",
                     cut, cut == 1 ? " was" : "s were");
    }
}

// Readings and upgrades share one header of 21 columns, and each kind leaves the other's columns
// empty. The header and both field lists below go by position alone, so a new column must be added
// at the same place in all three.
std::string ExportCsv(const std::vector<record::Reading>& readings,
                      const std::vector<record::UpgradeRow>& upgrades) {
    std::string text =
        CsvLine({"kind",    "time",   "dvr",     "fingerprint", "port",   "channel", "id",
                 "version", "type",   "model",   "image",       "sha256", "size",    "state",
                 "block",   "blocks", "outcome", "exit_code",   "ended",  "who",     "via"});
    // Keeps the time as a number beside the finished row, so that the rows can be sorted without
    // reading the time back out of the text.
    struct Line {
        int64_t at;
        std::string text;
    };
    std::vector<Line> lines;
    for (const auto& r : readings) {
        lines.push_back({r.atMs, CsvLine({"reading",
                                          record::UtcText(r.atMs),
                                          r.place.dvrName,
                                          r.place.dvrFingerprint,
                                          r.place.port,
                                          std::to_string(r.place.channel),
                                          std::to_string(r.place.rs485Id),
                                          r.versionText,
                                          r.cameraType,
                                          r.model,
                                          "",
                                          "",
                                          "",
                                          "",
                                          "",
                                          "",
                                          "",
                                          "",
                                          "",
                                          r.who,
                                          r.via})});
    }
    for (const auto& u : upgrades) {
        lines.push_back({u.startMs, CsvLine({"upgrade",
                                             record::UtcText(u.startMs),
                                             u.place.dvrName,
                                             u.place.dvrFingerprint,
                                             u.place.port,
                                             std::to_string(u.place.channel),
                                             std::to_string(u.place.rs485Id),
                                             "",
                                             "",
                                             "",
                                             u.imageName,
                                             u.imageSha256,
                                             std::to_string(u.imageSize),
                                             u.state,
                                             std::to_string(u.block),
                                             std::to_string(u.blocks),
                                             u.outcome,
                                             u.exitCode ? std::to_string(*u.exitCode) : "",
                                             u.endMs ? record::UtcText(u.endMs) : "",
                                             u.who,
                                             u.via})});
    }
    // Merges the two kinds into one run of time. The sort is stable, so at equal times a reading
    // comes before an upgrade, as they were added, and the same rows give the same file each time.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.at < b.at; });
    for (const auto& l : lines) text += l.text;
    return text;
}

// Rows go to out only after their query succeeded, and messages go to standard error, so a script
// reading out never gets an error text among the data.
int RunRecord(const RecordCommands& r, bool json, std::FILE* out) {
    std::string why;
    const std::string path = RecordFile(r, &why);
    if (path.empty()) {
        std::fprintf(stderr, "kestrune-cli: no record to read: %s\n", why.c_str());
        return kExitUsage;
    }
    record::RecordStatus status;
    // Opened to write when it may be: the open marks what a run that is gone left running as
    // cut short, so that the list shows it so. A record this user may only read is read.
    std::unique_ptr<record::RecordStore> store;
    std::error_code ec;
    // Only a file that exists is opened to write. With ec, a check that itself fails counts as
    // "not there" instead of throwing, and the read-only open below then has its turn.
    if (std::filesystem::exists(Utf8Path(path), ec)) store = record::OpenRecordFile(path, &status);
    if (!store) store = record::OpenRecordToRead(path, &status);
    if (!store) {
        std::fprintf(stderr, "kestrune-cli: %s\n", status.error.c_str());
        return kExitFileRefused;
    }
    std::vector<record::CameraRow> cameras;
    std::vector<record::UpgradeRow> upgrades;
    if (r.cameras->parsed()) {
        status = store->Cameras(r.cameraFilter, &cameras);
        if (status.ok()) {
            if (json)
                std::fprintf(out, "%s\n", record::CamerasJson(cameras).c_str());
            else
                PrintCameras(out, cameras);
        }
    } else if (r.upgrades->parsed()) {
        status = store->Upgrades(r.upgradeFilter, &upgrades);
        if (status.ok()) {
            if (json)
                std::fprintf(out, "%s\n", record::UpgradesJson(upgrades).c_str());
            else
                PrintUpgrades(out, upgrades);
        }
    } else {
        // Export takes its format from its own flags, not from the json argument. The empty
        // filters ask for the whole record, whatever was set for the other subcommands.
        std::vector<record::Reading> readings;
        status = store->Cameras({}, &cameras);
        // Each query runs only if the one before it succeeded, and the text is built after the
        // last, so a failure leaves no half-written document.
        if (status.ok()) status = store->Readings(&readings);
        if (status.ok()) status = store->Upgrades({}, &upgrades);
        if (status.ok()) {
            const std::string text =
                r.exportJson
                    ? record::ExportJson(path, cameras, readings, upgrades, record::NowUtcMs()) +
                          "\n"
                    : ExportCsv(readings, upgrades);
            std::fwrite(text.data(), 1, text.size(), out);
        }
    }
    if (!status.ok()) {
        std::fprintf(stderr, "kestrune-cli: %s\n", status.error.c_str());
        return kExitFileRefused;
    }
    return kExitOk;
}

std::unique_ptr<record::Recorder> OpenTechnicianRecord(std::FILE* err) {
    const std::string path = record::TechnicianRecordPath();
    // The caller must be ready for null: it is an ordinary result, and the camera commands then
    // run without a record.
    if (path == record::kRecordOff || path.empty() || !record::RecordKept()) return nullptr;
    // The opener keeps its own copy of the path, because the recorder holds on to it after this
    // function has returned. The warning function keeps only the pointer err, so that stream must
    // stay open as long as the recorder lives.
    auto recorder = std::make_unique<record::Recorder>(
        [path](record::RecordStatus* status, int* cutShort) {
            return record::OpenRecordFile(path, status, cutShort);
        },
        [err](const std::string& text) {
            std::fprintf(err, "kestrune-cli: warning: %s\n", text.c_str());
            std::fflush(err);
        });
    // The open takes a moment, before any link is up: what it found is told first.
    recorder->Flush();
    // The count is settled only once the open is done, so this must stay behind the Flush.
    if (const int cut = recorder->CutShortOnOpen(); cut != 0) {
        std::fprintf(err,
                     "kestrune-cli: the record found %d upgrade%s cut short by an earlier run "
                     "that ended mid-upgrade. Such a camera stays in its loader until it gets a "
                     "whole image: run the upgrade again. 'kestrune-cli record upgrades' lists "
                     "%s.\n",
                     cut, cut == 1 ? "" : "s", cut == 1 ? "it" : "them");
        std::fflush(err);
    }
    return recorder;
}

}  // namespace kes::cli
