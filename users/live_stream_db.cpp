// LiveStreamDb: the tbLiveStream table.
#include "users/live_stream_db.h"

#include "users/schema.h"
#include "users/sql.h"

namespace veltrane {

bool LiveStreamDb::open() {
  // live.db holds this one table: the statement of its migration, not the whole schema.
  for (const Migration& m : schema_migrations()) {
    // Runs only the migration whose version is kLiveStreamVersion. If the list has no such
    // version, it returns false.
    if (m.version == kLiveStreamVersion) return connection_.exec(m.sqlite);
  }
  return false;
}

std::vector<LiveStreamRow> LiveStreamDb::load() {
  std::vector<LiveStreamRow> rows;
  SqlStatement statement(&connection_);
  if (!statement.prepare(
          "SELECT [name],[server],[app],[client_id],[key_id],[started] FROM [tbLiveStream];")) {
    return rows;
  }
  const auto cursor = statement.cursor();
  while (cursor->next()) {
    LiveStreamRow& row = rows.emplace_back();
    row.name = cursor->column_text(0);
    row.server = cursor->column_text(1);
    row.app = cursor->column_text(2);
    row.client_id = cursor->column_text(3);
    row.key_id = cursor->column_int64(4);
    // started is stored as a whole number. put truncates it, so 12.7 is written as 12 and read
    // back as 12.0.
    row.started = static_cast<double>(cursor->column_int64(5));
  }
  return rows;
}

bool LiveStreamDb::put(const LiveStreamRow& row) {
  SqlStatement statement(&connection_);
  // The && chain stops at the first failing prepare, bind or execute and returns false.
  return statement.prepare(
             "INSERT OR REPLACE INTO [tbLiveStream]([name],[server],[app],[client_id],[key_id],"
             "[started]) VALUES(?,?,?,?,?,?);") &&
         statement.bind_text(1, row.name) && statement.bind_text(2, row.server) &&
         statement.bind_text(3, row.app) && statement.bind_text(4, row.client_id) &&
         statement.bind_int64(5, row.key_id) &&
         statement.bind_int64(6, static_cast<std::int64_t>(row.started)) && statement.execute();
}

bool LiveStreamDb::remove(std::string_view name, std::string_view server,
                          std::string_view client_id) {
  SqlStatement statement(&connection_);
  // client_id is bound twice, at positions 3 and 4. An empty client_id removes every row with this
  // name and server; any other value removes only that client's row.
  return statement.prepare(
             "DELETE FROM [tbLiveStream] WHERE [name]=? AND [server]=? AND (?='' OR "
             "[client_id]=?);") &&
         statement.bind_text(1, name) && statement.bind_text(2, server) &&
         statement.bind_text(3, client_id) && statement.bind_text(4, client_id) &&
         statement.execute();
}

bool LiveStreamDb::apply(const std::vector<Change>& changes) {
  if (!connection_.exec("BEGIN;")) return false;
  bool ok = true;
  for (const Change& c : changes) {
    // Once one change fails, ok stays false and the remaining changes are not tried. The rollback
    // then undoes the earlier ones.
    ok = ok && (c.on_air ? put(c.row) : remove(c.row.name, c.row.server, c.row.client_id));
  }
  connection_.exec(ok ? "COMMIT;" : "ROLLBACK;");
  return ok;
}

bool LiveStreamDb::replace_all(const std::vector<LiveStreamRow>& rows) {
  if (!connection_.exec("BEGIN;")) return false;
  // Clearing and refilling happen in one transaction, so any failure rolls back and leaves the
  // previous rows in place.
  bool ok = connection_.exec("DELETE FROM [tbLiveStream];");
  for (const LiveStreamRow& row : rows) ok = ok && put(row);
  connection_.exec(ok ? "COMMIT;" : "ROLLBACK;");
  return ok;
}

}  // namespace veltrane
