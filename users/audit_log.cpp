// AuditLog: the tbAudit table, its bound, its queries and the ISO 8601 time.
#include "users/audit_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "users/sql.h"

namespace veltrane {

namespace {

// The column order matches the indices read_entries uses, 0 through 6.
constexpr const char* kColumns =
    "SELECT [id],[time_ms],[actor],[address],[action],[object],[result] FROM [tbAudit]";

// At most kMaxFieldBytes, never ending inside a UTF-8 sequence.
std::string_view bounded(std::string_view text) {
  if (text.size() <= AuditLog::kMaxFieldBytes) return text;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut lands before the character
  // they belong to. Example: a two-byte character at 299–300 gives end 299, so 299 bytes are kept.
  std::size_t end = AuditLog::kMaxFieldBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<AuditEntry> read_entries(SqlStatement& statement) {
  std::vector<AuditEntry> entries;
  const auto cursor = statement.cursor();
  while (cursor->next()) {
    AuditEntry e;
    e.id = cursor->column_int64(0);
    e.time_ms = cursor->column_int64(1);
    e.actor = std::string(cursor->column_text(2));
    e.address = std::string(cursor->column_text(3));
    e.action = std::string(cursor->column_text(4));
    e.object = std::string(cursor->column_text(5));
    e.result = std::string(cursor->column_text(6));
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

// Splits the time into whole seconds for the calendar fields and the remainder for the
// milliseconds. Example: 1500 gives 1970-01-01T00:00:01.500Z.
std::string iso8601_utc(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[96];  // room for any int in each field, so the compiler sees no truncation
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(time_ms % 1000));
  return text;
}

std::int64_t AuditLog::system_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AuditLog::AuditLog(SqlConnection& connection, Clock clock)
    : connection_(connection), clock_(std::move(clock)) {}

bool AuditLog::open(std::int64_t capacity) {
  // Clamps the capacity into [kMinCapacity, kMaxCapacity]. For example, 10 becomes 100 and
  // 20000000 becomes 10000000.
  capacity_ = capacity < kMinCapacity   ? kMinCapacity
              : capacity > kMaxCapacity ? kMaxCapacity
                                        : capacity;
  return ensure_schema(connection_).result == MigrationResult::done;
}

bool AuditLog::record(std::string_view actor, std::string_view address, std::string_view action,
                      std::string_view object, std::string_view result) {
  SqlStatement insert(&connection_);
  if (!insert.prepare("INSERT INTO [tbAudit] ([time_ms],[actor],[address],[action],[object],"
                      "[result]) VALUES (?,?,?,?,?,?);")) {
    return false;
  }
  // The time is taken when the entry is written, not when the action happened.
  insert.bind_int64(1, clock_());
  insert.bind_text(2, bounded(actor));
  insert.bind_text(3, bounded(address));
  insert.bind_text(4, bounded(action));
  insert.bind_text(5, bounded(object));
  insert.bind_text(6, bounded(result));
  if (!insert.execute()) return false;
  insert.finalize();
  // Ids grow by one per entry, so everything at or below newest - capacity is beyond the bound
  // (one range of the primary key: usually the one oldest row).
  const std::int64_t newest = connection_.last_insert_rowid();
  SqlStatement trim(&connection_);
  // No trim runs until newest exceeds the capacity. With capacity 100 and newest 101, ids up to 1
  // are deleted. A failed trim leaves extra rows but does not fail the record.
  if (newest > capacity_ && trim.prepare("DELETE FROM [tbAudit] WHERE [id]<=?;")) {
    trim.bind_int64(1, newest - capacity_);
    trim.execute();
  }
  return true;
}

std::vector<AuditEntry> AuditLog::list(const Filter& filter) {
  // The 1=1 lets every optional condition begin with AND. The numbered parameters keep each value
  // at a fixed position, so binding only the conditions present still lines up.
  std::string sql = std::string(kColumns) + " WHERE 1=1";
  if (filter.before_id > 0) sql += " AND [id]<?1";
  if (!filter.action.empty()) sql += " AND [action]=?2";
  if (!filter.text.empty()) {
    // The fields are joined with a tab between them, so a search text without a tab matches inside
    // one field and never across two. SQLite's lower() folds only ASCII letters.
    sql +=
        " AND instr(lower([actor]||char(9)||[address]||char(9)||[action]||char(9)||[object]||"
        "char(9)||[result]),lower(?3))>0";
  }
  sql += " ORDER BY [id] DESC LIMIT ?4;";
  SqlStatement statement(&connection_);
  if (!statement.prepare(sql.c_str())) return {};
  if (filter.before_id > 0) statement.bind_int64(1, filter.before_id);
  if (!filter.action.empty()) statement.bind_text(2, filter.action);
  if (!filter.text.empty()) statement.bind_text(3, filter.text);
  statement.bind_int64(4, filter.limit);
  return read_entries(statement);
}

std::vector<AuditEntry> AuditLog::since(std::int64_t after_id, std::int64_t limit) {
  SqlStatement statement(&connection_);
  // Ascending ids after after_id, so a caller can page forward by passing the last id it received.
  const std::string sql = std::string(kColumns) + " WHERE [id]>? ORDER BY [id] LIMIT ?;";
  if (!statement.prepare(sql.c_str())) return {};
  statement.bind_int64(1, after_id);
  statement.bind_int64(2, limit);
  return read_entries(statement);
}

std::int64_t AuditLog::count() {
  SqlStatement statement(&connection_);
  if (!statement.prepare("SELECT count(*) FROM [tbAudit];")) return 0;
  const auto cursor = statement.cursor();
  return cursor->next() ? cursor->column_int64(0) : 0;
}

}  // namespace veltrane
