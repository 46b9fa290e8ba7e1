/*
 * Picks the store behind a --record value: a PostgreSQL URL goes to the database opener, anything
 * else is a file path, and an empty value means the technician's own record.
 */
#include "record/TeamRecord.h"

#include "record/OpenRecord.h"
#include "record/RecordPaths.h"

namespace kes::record {

bool IsPostgresUrl(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<RecordStore> OpenRecordAt(const std::string& where, RecordStatus* status,
                                          bool toRead) {
    // toRead does not reach this branch: a PostgreSQL record is opened the same way for reading
    // and writing.
    if (IsPostgresUrl(where)) return OpenPostgresRecord(where, status);
    std::string path = where;
    if (path.empty()) {
        path = TechnicianRecordPath();
        // Caught here, or the off marker would be opened as a file name.
        if (path == kRecordOff) {
            *status = RecordStatus::Fail(std::string("The record is off (") + kRecordEnv +
                                         "=off); a campaign lives in a record: give --record.");
            return nullptr;
        }
        if (path.empty()) {
            *status = RecordStatus::Fail(
                "No folder for your record is known; give --record FILE or a PostgreSQL URL.");
            return nullptr;
        }
    }
    return toRead ? OpenRecordToRead(path, status) : OpenRecordFile(path, status);
}

}  // namespace kes::record
