// SqlConnection, SqlStatement and SqlCursor over the SQLite C interface.
#include "users/sql.h"

#include <sqlite3.h>

#include <chrono>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {
// Read-write, create if missing, serialized threading mode.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
// The assertion ties the three flags to one fixed sum, so a change to the flag list or to the
// library's values stops the build.
static_assert(kOpenFlags == 0x10006);
// A connection that finds its file locked by another's commit (a second process, such as a
// backup's sqlite3) waits for it this long, instead of failing at once.
constexpr int kBusyMilliseconds = 2000;
}  // namespace

SqlConnection::~SqlConnection() {
  close();
}

bool SqlConnection::open(const char* path) {
  // A second call on an open connection does nothing and reports success, even for another path.
  if (handle_ != nullptr) return true;
#ifndef _WIN32
  // A new store is readable by its owner only (the library's journal files follow its mode).
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Only a missing file is created with mode 0600. An existing file keeps its mode, and a failure
  // here is left for sqlite3_open_v2 to report.
  if (fd >= 0) ::close(fd);
#endif
  if (sqlite3_open_v2(path, &handle_, kOpenFlags, nullptr) != SQLITE_OK) return false;
  // Without the timeout, a statement that meets a lock returns SQLITE_BUSY at once. With it, the
  // library retries for up to 2000 ms.
  sqlite3_busy_timeout(handle_, kBusyMilliseconds);
  return true;
}

void SqlConnection::close() {
  if (handle_ == nullptr) return;
  sqlite3_close(handle_);
  handle_ = nullptr;
}

bool SqlConnection::exec(const char* sql) {
  // Each statement in the text runs in turn until the first error; with no callback, any rows are
  // dropped.
  return sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int SqlConnection::changes() const {
  return handle_ == nullptr ? 0 : sqlite3_changes(handle_);
}

std::int64_t SqlConnection::last_insert_rowid() const {
  return handle_ == nullptr ? 0 : sqlite3_last_insert_rowid(handle_);
}

namespace {

class SqliteSchemaSession final : public SchemaSession {
 public:
  explicit SqliteSchemaSession(SqlConnection& connection) : connection_(connection) {}
  bool exec(const char* sql) override { return connection_.exec(sql); }
  std::optional<std::int64_t> query_number(const char* sql) override {
    // The cursor is declared after the statement, so it is destroyed first. The result is the
    // first column of the first row, or nullopt when the SQL does not compile or yields no row.
    SqlStatement statement(&connection_);
    if (!statement.prepare(sql)) return std::nullopt;
    const auto cursor = statement.cursor();
    if (!cursor->next()) return std::nullopt;
    return cursor->column_int64(0);
  }

 private:
  SqlConnection& connection_;
};

}  // namespace

MigrationOutcome ensure_schema(SqlConnection& connection) {
  if (!connection.is_open()) return {};
  SqliteSchemaSession session(connection);
  // Whole seconds since the epoch, handed to the migrations as the current time.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return apply_migrations(SqlEngine::sqlite, session, now);
}

bool SqlCursor::next() {
  // A statement that failed to prepare is null, so a reading loop over it ends at once.
  return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_ROW;
}

int SqlCursor::column_int(int column) const {
  return sqlite3_column_int(statement_, column);
}

std::int64_t SqlCursor::column_int64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string_view SqlCursor::column_text(int column) const {
  // The text is fetched before its byte count, so the count belongs to this text. The length comes
  // from that count, not from a terminator.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

bool SqlStatement::prepare(const char* sql) {
  // Finalizing first lets one SqlStatement be prepared again for another SQL text. Only the first
  // statement of the text is compiled.
  finalize();
  if (!connection_->is_open()) return false;
  return sqlite3_prepare_v2(connection_->handle(), sql, -1, &statement_, nullptr) == SQLITE_OK;
}

bool SqlStatement::bind_int(int index, int value) {
  return sqlite3_bind_int(statement_, index, value) == SQLITE_OK;
}

bool SqlStatement::bind_int64(int index, std::int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SqlStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes the library copy the bytes, so the view need not outlive the call.
  // Parameter indexes start at 1.
  return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SqlStatement::execute() {
  const int result = sqlite3_step(statement_);
  // A statement that yields a row returns SQLITE_ROW, which counts as failure here.
  return result == SQLITE_OK || result == SQLITE_DONE;
}

void SqlStatement::finalize() {
  if (statement_ == nullptr) return;
  sqlite3_finalize(statement_);
  statement_ = nullptr;
}

}  // namespace veltrane
