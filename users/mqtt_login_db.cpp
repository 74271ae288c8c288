// MqttLoginDb: the tbMqttLogin table.
#include "users/mqtt_login_db.h"

#include <array>

#include "common/secret_text.h"
#include "users/sql.h"

namespace veltrane {

namespace {

// The column order here is the order row_of reads by position (id at 0, digest at 8); callers
// append their own WHERE or ORDER BY clause and the closing semicolon.
constexpr const char* kColumns =
    "SELECT [id],[name],[kind],[label],[publish],[subscribe],[revision],[created_at],[digest] "
    "FROM [tbMqttLogin]";

// Bytes of randomness in a secret.
constexpr std::size_t kSecretBytes = 24;

// Reads by column index, so any change to kColumns must be matched here. A NULL text column is
// turned into a std::string by whatever column_text returns.
MqttLoginRow row_of(SqlCursor& cursor) {
  MqttLoginRow row;
  row.id = cursor.column_int64(0);
  row.name = std::string(cursor.column_text(1));
  row.kind = std::string(cursor.column_text(2));
  row.label = std::string(cursor.column_text(3));
  row.publish = std::string(cursor.column_text(4));
  row.subscribe = std::string(cursor.column_text(5));
  row.revision = cursor.column_int64(6);
  row.created_at = cursor.column_int64(7);
  row.digest = std::string(cursor.column_text(8));
  return row;
}

}  // namespace

bool valid_mqtt_login_name(std::string_view name) {
  // A 65-byte name fails here before any character is looked at.
  if (name.empty() || name.size() > MqttLoginDb::kMaxNameBytes) return false;
  // Checks byte by byte: "cam-01@site" passes, "cam 01" fails at the space, and any non-ASCII byte
  // falls outside every range and fails.
  for (const char c : name) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '.' && c != '_' && c != '-' && c != '@') return false;
  }
  return true;
}

bool valid_mqtt_login_kind(std::string_view kind) {
  // An exact, case-sensitive match: "Node" or "person " is refused.
  return kind == "media_server" || kind == "node" || kind == "person";
}

bool MqttLoginDb::open() {
  // Only done counts as success; newer_store and failed both give false.
  return ensure_schema(connection_).result == MigrationResult::done;
}

std::optional<std::pair<std::string, MqttLoginRow>> MqttLoginDb::create(const MqttLoginRow& row,
                                                                        std::int64_t now) {
  // The secret is drawn before anything is prepared, so a failure of the randomness writes
  // nothing.
  std::optional<std::string> made_secret = random_secret("mq_", kSecretBytes);
  if (!made_secret) return std::nullopt;
  std::string secret = std::move(*made_secret);
  SqlStatement insert(&connection_);
  if (!insert.prepare("INSERT INTO [tbMqttLogin] ([name],[kind],[label],[publish],[subscribe],"
                      "[digest],[revision],[created_at]) VALUES (?,?,?,?,?,?,1,?);")) {
    return std::nullopt;
  }
  // A copy of the caller's row: its id, revision, created_at and digest are ignored and replaced
  // by the values written, so the returned row matches the stored one without reading it back.
  MqttLoginRow made = row;
  made.digest = secret_digest(secret);
  made.revision = 1;
  made.created_at = now;
  insert.bind_text(1, made.name);
  insert.bind_text(2, made.kind);
  insert.bind_text(3, made.label);
  insert.bind_text(4, made.publish);
  insert.bind_text(5, made.subscribe);
  insert.bind_text(6, made.digest);
  insert.bind_int64(7, now);
  if (!insert.execute()) return std::nullopt;  // also a name taken
  insert.finalize();
  // Read on the same connection right after the insert, so it is the id the insert just made.
  made.id = connection_.last_insert_rowid();
  return std::make_pair(std::move(secret), std::move(made));
}

std::optional<MqttLoginRow> MqttLoginDb::get(std::int64_t id) {
  SqlStatement statement(&connection_);
  const std::string sql = std::string(kColumns) + " WHERE [id]=?;";
  if (!statement.prepare(sql.c_str())) return std::nullopt;
  statement.bind_int64(1, id);
  const auto cursor = statement.cursor();
  // No row (an unknown id) and a failed prepare both come back as nullopt.
  if (!cursor->next()) return std::nullopt;
  return row_of(*cursor);
}

std::vector<MqttLoginRow> MqttLoginDb::list() {
  std::vector<MqttLoginRow> rows;
  SqlStatement statement(&connection_);
  const std::string sql = std::string(kColumns) + " ORDER BY [name];";
  // A failed prepare gives an empty list, which reads the same as having no logins.
  if (!statement.prepare(sql.c_str())) return rows;
  const auto cursor = statement.cursor();
  while (cursor->next()) rows.push_back(row_of(*cursor));
  return rows;
}

bool MqttLoginDb::update(const MqttLoginRow& row) {
  SqlStatement statement(&connection_);
  // name and created_at are not written, so a login keeps its name; the revision is raised from
  // the stored value, not from row.revision.
  if (!statement.prepare("UPDATE [tbMqttLogin] SET [kind]=?,[label]=?,[publish]=?,[subscribe]=?,"
                         "[revision]=[revision]+1 WHERE [id]=?;")) {
    return false;
  }
  statement.bind_text(1, row.kind);
  statement.bind_text(2, row.label);
  statement.bind_text(3, row.publish);
  statement.bind_text(4, row.subscribe);
  statement.bind_int64(5, row.id);
  // changes() counts the rows the last statement altered, so an unknown id gives false even though
  // the statement ran.
  return statement.execute() && connection_.changes() > 0;
}

std::optional<std::string> MqttLoginDb::new_secret(std::int64_t id) {
  std::optional<std::string> secret = random_secret("mq_", kSecretBytes);
  if (!secret) return std::nullopt;
  SqlStatement statement(&connection_);
  // Replacing the digest is what makes the old secret stop matching; the revision is raised here
  // as in update.
  if (!statement.prepare("UPDATE [tbMqttLogin] SET [digest]=?,[revision]=[revision]+1 "
                         "WHERE [id]=?;")) {
    return std::nullopt;
  }
  statement.bind_text(1, secret_digest(*secret));
  statement.bind_int64(2, id);
  if (!statement.execute() || connection_.changes() == 0) return std::nullopt;
  // The only place besides create where the plain secret leaves this class; it is not kept.
  return secret;
}

bool MqttLoginDb::remove(std::int64_t id) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("DELETE FROM [tbMqttLogin] WHERE [id]=?;")) return false;
  statement.bind_int64(1, id);
  // False when no login has this id.
  return statement.execute() && connection_.changes() > 0;
}

}  // namespace veltrane
