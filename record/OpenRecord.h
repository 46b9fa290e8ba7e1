// The record file of this build: SQLite, or, in a build without SQLite (the Windows cross
// build), a record that keeps nothing and says so once.
#pragma once

#include <memory>
#include <string>

#include "record/RecordStore.h"

namespace kes::record {

// Whether this build keeps a record at all.
bool RecordKept();

// Opens (makes, migrates) the record at path, marking what its last holders left running as
// cut short (*cutShort: how many, when given). Its folder is made when missing.
std::unique_ptr<RecordStore> OpenRecordFile(const std::string& path, RecordStatus* status,
                                            int* cutShort = nullptr);
// Opens the record at path to read it only: nothing is made, migrated or marked.
std::unique_ptr<RecordStore> OpenRecordToRead(const std::string& path, RecordStatus* status);

}  // namespace kes::record
