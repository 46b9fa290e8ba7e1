// The record's schema, the same for SQLite and PostgreSQL: integer keys, times as UTC ISO-8601
// text with milliseconds ("2026-12-18T12:47:35.120Z", which sorts as time does), a
// schema_version table and the migrations that lead from each version to the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kes::record {

enum class Dialect { kSqlite, kPostgres };

// The version a store of this build writes. A record of a later version is not touched (an
// older program cannot know what the newer one keeps).
constexpr int kSchemaVersion = 2;

// The statements that take a record from version `from` - 1 to `from`, in order. The first
// version's create the tables. Each migration runs in one transaction with the update of
// schema_version.
struct Migration {
    int version = 0;
    std::vector<std::string> statements;
};

// Every migration for the dialect, oldest first; the keys are the dialect's own
// (INTEGER PRIMARY KEY in SQLite, an identity column in PostgreSQL).
std::vector<Migration> Migrations(Dialect dialect);

// Milliseconds since 1970 UTC as the schema keeps them, and back; ParseUtcMs gives -1 for a
// text that is not one of ours.
std::string UtcText(int64_t ms);
int64_t ParseUtcMs(const std::string& text);
// The wall clock's now, in milliseconds since 1970 UTC.
int64_t NowUtcMs();

}  // namespace kes::record
