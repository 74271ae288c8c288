// The store's one schema, for both engines (the hub's own SQLite file, data.db, and a shared
// PostgreSQL database): a list of numbered migrations, each with the SQL for SQLite and for
// PostgreSQL, and the table tbSchemaVersion, which holds one row for every migration applied.
// At start-up `apply_migrations` reads the highest version there and runs every later migration
// in order, all in one transaction (on PostgreSQL under an advisory lock, so that hubs starting
// together migrate one after the other). A data.db of a release from before the version table
// has none of it: every migration creates its tables only when they are missing, so such a file
// is brought up from version 0 and keeps its rows. A store whose version is newer than this
// program's is refused.
//
// To change the schema, add one row at the end of kMigrations (users/schema.cpp) with the next
// version; never edit or remove a row that has been released.
//
// Pure apart from the `SchemaSession` it is given; runs on whichever thread opens the store (the
// main thread for data.db, a store pool thread for PostgreSQL).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veltrane {

enum class SqlEngine { sqlite, postgres };

struct Migration {
  int version;           // 1, 2, 3, ... in order, never reused
  const char* what;      // what it adds, kept in tbSchemaVersion (no apostrophes)
  const char* sqlite;    // the statements on SQLite
  const char* postgres;  // the statements on PostgreSQL
};

std::span<const Migration> schema_migrations();
int latest_schema_version();

// The one connection the migrations run on: statements without parameters, and one number read.
class SchemaSession {
 public:
  virtual ~SchemaSession() = default;
  // Runs the statements (several, separated by semicolons); true when all of them succeeded.
  virtual bool exec(const char* sql) = 0;
  // The first column of the first row of a query as a number; nullopt on failure.
  virtual std::optional<std::int64_t> query_number(const char* sql) = 0;
};

enum class MigrationResult { done, newer_store, failed };

struct MigrationOutcome {
  MigrationResult result = MigrationResult::failed;
  int from = 0;  // the version found (0: none)
  int to = 0;    // the version the store has now
};

// Brings the store to the latest version in one transaction; now: seconds since 1970, for the
// rows of tbSchemaVersion. On failure nothing changed.
MigrationOutcome apply_migrations(SqlEngine engine, SchemaSession& session, std::int64_t now);

// The statements of applying one migration and its version row (for tests and tools).
std::string migration_statements(SqlEngine engine, const Migration& migration, std::int64_t now);

}  // namespace veltrane
