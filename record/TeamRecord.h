// The record a command is pointed at (--record): a team's PostgreSQL database, shared by the
// laptops of a campaign, or a SQLite file. Both keep the same schema (record/Schema.h).
#pragma once

#include <memory>
#include <string>

#include "record/RecordStore.h"

namespace kes::record {

// Whether --record names a PostgreSQL database: postgresql://... or postgres://...
bool IsPostgresUrl(const std::string& where);

// A PostgreSQL URL, a SQLite file, or empty for the technician's own record (RecordPaths.h).
// toRead: a SQLite file is only read (nothing made or migrated).
std::unique_ptr<RecordStore> OpenRecordAt(const std::string& where, RecordStatus* status,
                                          bool toRead = false);

// The team's record: connects, and makes or migrates the schema when needed. The URL may not
// carry a password (the command line is seen by every user of the machine): libpq takes it
// from ~/.pgpass (PGPASSFILE) or PGPASSWORD. A server elsewhere than this machine is reached
// over TLS with its certificate checked (sslmode=verify-full) unless the URL says otherwise.
// A build without libpq (Windows) says that it has no PostgreSQL.
std::unique_ptr<RecordStore> OpenPostgresRecord(const std::string& url, RecordStatus* status);

}  // namespace kes::record
