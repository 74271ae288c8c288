// A thin layer over SQLite 3: the database handle, one compiled statement, and a row reader.
// Statements are compiled for one operation and released at its end; nothing is cached. Used on
// the thread of the store that owns the connection: the web thread (the main thread at start-up).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "users/schema.h"

struct sqlite3;
struct sqlite3_stmt;

namespace veltrane {

class SqlConnection {
 public:
  SqlConnection() = default;
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Opens (creating if missing) the database file for reading and writing in serialized
  // threading mode. A handle the library hands back on failure is kept and closed with us.
  bool open(const char* path);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  // Runs SQL text without reading rows; true on SQLITE_OK.
  bool exec(const char* sql);
  sqlite3* handle() const { return handle_; }
  // Rows changed by the last statement, and the row id of the last insert.
  int changes() const;
  std::int64_t last_insert_rowid() const;

 private:
  sqlite3* handle_ = nullptr;
};

// Brings the open file's schema to the latest version (users/schema.h); cheap when it is there.
MigrationOutcome ensure_schema(SqlConnection& connection);

// Several writes as one transaction (one sync to the disk instead of one each): BEGIN IMMEDIATE
// when made, COMMIT by commit(), ROLLBACK when it ends uncommitted. When BEGIN fails (a
// transaction is already open) the writes simply join the outer one.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlConnection& connection)
      : connection_(connection), open_(connection.exec("BEGIN IMMEDIATE;")) {}
  ~SqlTransaction() {
    if (open_) connection_.exec("ROLLBACK;");
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  bool commit() {
    if (!open_) return true;
    open_ = false;
    return connection_.exec("COMMIT;");
  }

 private:
  SqlConnection& connection_;
  bool open_;
};

class SqlCursor {
 public:
  explicit SqlCursor(sqlite3_stmt* statement) : statement_(statement) {}
  // Steps to the next row; false at the end of the rows and on every error.
  bool next();
  int column_int(int column) const;
  std::int64_t column_int64(int column) const;
  // The column's text, empty for SQL NULL; valid until the next step or finalize.
  std::string_view column_text(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class SqlStatement {
 public:
  explicit SqlStatement(SqlConnection* connection) : connection_(connection) {}
  ~SqlStatement() { finalize(); }
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  bool prepare(const char* sql);
  bool bind_int(int index, int value);
  bool bind_int64(int index, std::int64_t value);
  // The library keeps its own copy of the text.
  bool bind_text(int index, std::string_view text);
  // One step of a statement that returns no rows: true on SQLITE_OK or SQLITE_DONE.
  bool execute();
  // A row reader over the current statement; it must not outlive the next finalize.
  std::unique_ptr<SqlCursor> cursor() const { return std::make_unique<SqlCursor>(statement_); }
  void finalize();

 private:
  sqlite3_stmt* statement_ = nullptr;
  SqlConnection* connection_;
};

}  // namespace veltrane
