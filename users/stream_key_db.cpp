// StreamKeyDb: the tbStreamKey table, key making and the name patterns.
#include "users/stream_key_db.h"

#include "common/secret_text.h"
#include "users/sql.h"

namespace veltrane {

namespace {

// row_of reads the columns by position in this order, so this list and row_of must change
// together.
constexpr const char* kColumns =
    "SELECT [id],[label],[names],[max_publishers],[enabled],[expires_at],[created_at] "
    "FROM [tbStreamKey]";

// A NULL label or names reads as an empty string, and any nonzero enabled value is true.
StreamKey row_of(SqlCursor& cursor) {
  StreamKey key;
  key.id = cursor.column_int64(0);
  key.label = std::string(cursor.column_text(1));
  key.names = std::string(cursor.column_text(2));
  key.max_publishers = cursor.column_int(3);
  key.enabled = cursor.column_int(4) != 0;
  key.expires_at = cursor.column_int64(5);
  key.created_at = cursor.column_int64(6);
  return key;
}

// The row whose column equals the value bind() puts in the statement's only parameter.
template <typename Bind>
std::optional<StreamKey> one_key(SqlConnection& connection, const char* column, Bind bind) {
  SqlStatement statement(&connection);
  // Only the column name is pasted into the text, and callers pass fixed names; the value is
  // always a bound parameter. Only the first matching row is read.
  const std::string sql = std::string(kColumns) + " WHERE " + column + "=?;";
  if (!statement.prepare(sql.c_str())) return std::nullopt;
  bind(statement);
  const auto cursor = statement.cursor();
  if (!cursor->next()) return std::nullopt;
  return row_of(*cursor);
}

// Only spaces are removed, not tabs or other white space.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool stream_name_allowed(std::string_view patterns, std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    const std::size_t comma = patterns.find(',');
    // Example: patterns "cam1, studio-*" and name "studio-1". The piece "cam1" differs. After the
    // comma, " studio-*" trims to "studio-*", whose first 7 characters "studio-" equal the name's
    // first 7, so the result is true. Empty pieces, such as those from ",,", are skipped.
    const std::string_view pattern = trim_blanks(patterns.substr(0, comma));
    if (!pattern.empty()) {
      if (pattern.back() == '*') {
        // The pattern without its star is compared with as many leading characters of the name.
        // "*" alone compares two empty texts and so admits every name, and "studio-*" also admits
        // "studio-" itself.
        if (name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1)) {
          return true;
        }
      } else if (pattern == name) {
        return true;
      }
    }
    // When no comma is left, the last piece has been tried.
    if (comma == std::string_view::npos) return false;
    patterns.remove_prefix(comma + 1);
  }
}

bool StreamKeyDb::open() {
  return ensure_schema(connection_).result == MigrationResult::done;
}

std::optional<std::pair<std::string, StreamKey>> StreamKeyDb::create(std::string_view label,
                                                                     std::string_view names,
                                                                     int max_publishers,
                                                                     std::int64_t expires_at,
                                                                     std::int64_t now) {
  // The key text is made before any SQL, so a lack of randomness writes nothing.
  auto secret = new_stream_key_text();
  if (!secret) return std::nullopt;
  std::string key_text = std::move(*secret);
  SqlStatement insert(&connection_);
  if (!insert.prepare("INSERT INTO [tbStreamKey] ([digest],[label],[names],[max_publishers],"
                      "[enabled],[expires_at],[created_at]) VALUES (?,?,?,?,1,?,?);")) {
    return std::nullopt;
  }
  // Only the digest is stored; the text goes back to the caller alone. Bind results are not
  // checked; execute decides the outcome.
  insert.bind_text(1, secret_digest(key_text));
  insert.bind_text(2, label);
  insert.bind_text(3, names);
  insert.bind_int(4, max_publishers);
  insert.bind_int64(5, expires_at);
  insert.bind_int64(6, now);
  if (!insert.execute()) return std::nullopt;
  // last_insert_rowid belongs to the connection, so it still names this row after the statement is
  // released, as long as no other insert runs in between.
  insert.finalize();
  return std::make_pair(std::move(key_text),
                        StreamKey{connection_.last_insert_rowid(), std::string(label),
                                  std::string(names), max_publishers, true, expires_at, now});
}

std::optional<std::string> new_stream_key_text() {
  return random_secret("sk_", 24);
}

std::optional<std::string> stream_key_digest(std::string_view key_text) {
  // Example: a 201-character text returns nullopt without being hashed.
  if (key_text.empty() || key_text.size() > 200) return std::nullopt;
  return secret_digest(key_text);
}

std::optional<StreamKey> StreamKeyDb::find(std::string_view key_text) {
  const auto digest = stream_key_digest(key_text);
  if (!digest) return std::nullopt;
  // The lookup compares digests made by the same secret_digest that create uses, never the key
  // text itself.
  return one_key(connection_, "[digest]",
                 [&](SqlStatement& statement) { statement.bind_text(1, *digest); });
}

std::optional<StreamKey> StreamKeyDb::get(std::int64_t id) {
  return one_key(connection_, "[id]",
                 [&](SqlStatement& statement) { statement.bind_int64(1, id); });
}

std::vector<StreamKey> StreamKeyDb::list() {
  std::vector<StreamKey> rows;
  SqlStatement statement(&connection_);
  const std::string sql = std::string(kColumns) + " ORDER BY [id];";
  // A statement that does not compile yields an empty list, the same as an empty table.
  if (!statement.prepare(sql.c_str())) return rows;
  const auto cursor = statement.cursor();
  while (cursor->next()) rows.push_back(row_of(*cursor));
  return rows;
}

bool StreamKeyDb::update(const StreamKey& key) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("UPDATE [tbStreamKey] SET [label]=?,[names]=?,[max_publishers]=?,"
                         "[enabled]=?,[expires_at]=? WHERE [id]=?;")) {
    return false;
  }
  statement.bind_text(1, key.label);
  statement.bind_text(2, key.names);
  statement.bind_int(3, key.max_publishers);
  statement.bind_int(4, key.enabled ? 1 : 0);
  statement.bind_int64(5, key.expires_at);
  statement.bind_int64(6, key.id);
  // changes() counts the rows the WHERE matched. An unknown id gives false, while a row rewritten
  // with its own values still gives true.
  return statement.execute() && connection_.changes() > 0;
}

bool StreamKeyDb::remove(std::int64_t id) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("DELETE FROM [tbStreamKey] WHERE [id]=?;")) return false;
  statement.bind_int64(1, id);
  // As in update, the result is false when no row had that id.
  return statement.execute() && connection_.changes() > 0;
}

}  // namespace veltrane
