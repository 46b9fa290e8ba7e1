/*
 * Opens the record through SqliteRecord, either to write, making the folder first, or to read
 * only, refusing a path where nothing exists.
 */
#include <filesystem>
#include <system_error>

#include "record/OpenRecord.h"
#include "record/SqliteRecord.h"

namespace kes::record {

bool RecordKept() { return true; }

std::unique_ptr<RecordStore> OpenRecordFile(const std::string& path, RecordStatus* status,
                                            int* cutShort) {
    // A bare file name such as "record.db" has an empty parent path, so there is no folder to
    // make.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A folder that is already there is no error and leaves ec clear.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) {
        *status = RecordStatus::Fail("Cannot make the record's folder '" + folder.string() +
                                     "': " + ec.message() + ".");
        return nullptr;
    }
    return SqliteRecord::Open(path, SqliteOpen{}, status, cutShort);
}

std::unique_ptr<RecordStore> OpenRecordToRead(const std::string& path, RecordStatus* status) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        *status = RecordStatus::Fail("There is no record at '" + path +
                                     "' yet: it is made by the first scan, reading or upgrade.");
        return nullptr;
    }
    SqliteOpen how;
    how.readOnly = true;
    return SqliteRecord::Open(path, how, status);
}

}  // namespace kes::record
