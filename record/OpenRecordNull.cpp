/*
 * Answers both opens with a null store and a failure status that says why, so a caller must check
 * one of them before using the record.
 */
#include "record/OpenRecord.h"

namespace kes::record {

bool RecordKept() { return false; }

namespace {
RecordStatus NotKept() {
    return RecordStatus::Fail(
        "This build of Kestrune keeps no record (it was built without "
        "SQLite).");
}
}  // namespace

std::unique_ptr<RecordStore> OpenRecordFile(const std::string&, RecordStatus* status, int*) {
    *status = NotKept();
    return nullptr;
}

std::unique_ptr<RecordStore> OpenRecordToRead(const std::string&, RecordStatus* status) {
    *status = NotKept();
    return nullptr;
}

}  // namespace kes::record
