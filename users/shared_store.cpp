// The shared store's migrations and stream-key check over a PgSession.
#include "users/shared_store.h"

#include <charconv>
#include <string>

#include "store/pg_session.h"

namespace veltrane {

namespace {

// Adapts a PgSession to the SchemaSession that apply_migrations runs on.
class PgSchemaSession final : public SchemaSession {
 public:
  explicit PgSchemaSession(PgSession& session) : session_(session) {}
  bool exec(const char* sql) override { return session_.exec(sql).ok(); }
  std::optional<std::int64_t> query_number(const char* sql) override {
    const PgResult result = session_.exec(sql);
    if (!result.ok() || result.rows.empty()) return std::nullopt;
    // Passed as the fallback of first_integer; getting it back, whether from an unreadable value
    // or a real -1, is taken as no number.
    constexpr std::int64_t kNone = -1;
    const std::int64_t value = result.first_integer(kNone);
    if (value == kNone) return std::nullopt;
    return value;
  }

 private:
  PgSession& session_;
};

// A NULL column gives 0; from_chars leaves value as it was when nothing parses, so "x" gives 0
// while "12x" gives 12.
std::int64_t number_of(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// Positions follow the SELECT order in keys_where; enabled is true for any nonzero number and NULL
// text columns become empty.
StreamKey key_of(const std::vector<std::optional<std::string>>& row) {
  StreamKey key;
  key.id = number_of(row[0]);
  key.label = row[1].value_or("");
  key.names = row[2].value_or("");
  key.max_publishers = static_cast<int>(number_of(row[3]));
  key.enabled = number_of(row[4]) != 0;
  key.expires_at = number_of(row[5]);
  key.created_at = number_of(row[6]);
  return key;
}

std::vector<StreamKey> keys_where(PgSession& session, std::string_view where,
                                  const std::vector<PgParam>& params) {
  std::vector<StreamKey> keys;
  std::string sql =
      "SELECT \"id\",\"label\",\"names\",\"max_publishers\",\"enabled\",\"expires_at\","
      "\"created_at\" FROM \"tbStreamKey\"";
  // Appended right after the table name, so each where begins with a space and carries the closing
  // semicolon; values go only through params.
  sql += where;
  const PgResult result = session.exec(sql, params);
  // A failed statement gives an empty list, which reads the same as no keys.
  if (!result.ok()) return keys;
  for (const auto& row : result.rows) {
    // A row of any other width is skipped rather than read out of range.
    if (row.size() == 7) keys.push_back(key_of(row));
  }
  return keys;
}

std::optional<StreamKey> first_key(PgSession& session, std::string_view where, std::string value) {
  // value is bound as $1, and only the first matching row is returned.
  auto keys = keys_where(session, where, {std::move(value)});
  if (keys.empty()) return std::nullopt;
  return std::move(keys.front());
}

}  // namespace

MigrationOutcome migrate_shared_store(PgSession& session, std::int64_t now) {
  PgSchemaSession schema(session);
  return apply_migrations(SqlEngine::postgres, schema, now);
}

MigrationOutcome migrate_shared_store_at(const std::string& conninfo, std::int64_t now,
                                         std::string& error) {
  PgSession session;
  // connect gives back the error text on failure; the returned outcome then holds its defaults,
  // failed with from and to both 0.
  if (const auto failed = session.connect(conninfo)) {
    error = *failed;
    return {};
  }
  const MigrationOutcome outcome = migrate_shared_store(session, now);
  // error is only written on failure; a newer_store outcome leaves it as the caller set it.
  if (outcome.result == MigrationResult::failed) error = "a migration failed";
  return outcome;
}

std::optional<StreamKey> find_shared_stream_key(PgSession& session, std::string_view key_text) {
  // The lookup goes by digest, so the key text itself never reaches the SQL; text that
  // stream_key_digest refuses gives nullopt with no query.
  const auto digest = stream_key_digest(key_text);
  if (!digest) return std::nullopt;
  return first_key(session, " WHERE \"digest\"=$1;", *digest);
}

std::optional<std::pair<std::string, StreamKey>> create_shared_stream_key(
    PgSession& session, std::string_view label, std::string_view names, int max_publishers,
    std::int64_t expires_at, std::int64_t now) {
  // No key text means nothing is inserted.
  auto key_text = new_stream_key_text();
  if (!key_text) return std::nullopt;
  const PgResult result = session.exec(
      "INSERT INTO \"tbStreamKey\" (\"digest\",\"label\",\"names\",\"max_publishers\","
      "\"enabled\",\"expires_at\",\"created_at\") VALUES ($1,$2,$3,$4,1,$5,$6) RETURNING \"id\";",
      {*stream_key_digest(*key_text), std::string(label), std::string(names),
       std::to_string(max_publishers), std::to_string(expires_at), std::to_string(now)});
  if (!result.ok() || result.rows.empty()) return std::nullopt;
  // The id comes from RETURNING; the rest is built from the arguments, with enabled true to match
  // the 1 inserted. The plain key text is returned only here.
  return std::make_pair(std::move(*key_text),
                        StreamKey{result.first_integer(), std::string(label), std::string(names),
                                  max_publishers, true, expires_at, now});
}

std::optional<StreamKey> shared_stream_key(PgSession& session, std::int64_t id) {
  return first_key(session, " WHERE \"id\"=$1;", std::to_string(id));
}

std::vector<StreamKey> shared_stream_keys(PgSession& session) {
  return keys_where(session, " ORDER BY \"id\";", {});
}

bool update_shared_stream_key(PgSession& session, const StreamKey& key) {
  // digest and created_at are left as they were; enabled is written as "1" or "0" to match the
  // integer column.
  const PgResult result = session.exec(
      "UPDATE \"tbStreamKey\" SET \"label\"=$1,\"names\"=$2,\"max_publishers\"=$3,"
      "\"enabled\"=$4,\"expires_at\"=$5 WHERE \"id\"=$6;",
      {key.label, key.names, std::to_string(key.max_publishers), key.enabled ? "1" : "0",
       std::to_string(key.expires_at), std::to_string(key.id)});
  // affected is 0 for an unknown id, so that reads as false.
  return result.ok() && result.affected > 0;
}

bool remove_shared_stream_key(PgSession& session, std::int64_t id) {
  const PgResult result =
      session.exec("DELETE FROM \"tbStreamKey\" WHERE \"id\"=$1;", {std::to_string(id)});
  // False when no key has this id.
  return result.ok() && result.affected > 0;
}

}  // namespace veltrane
