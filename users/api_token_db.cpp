// ApiTokenDb: the tbApiToken table.
#include "users/api_token_db.h"

#include "common/secret_text.h"
#include "users/sql.h"

namespace veltrane {

namespace {

// The column order here is the index order row_of reads: id at 0 through last_used_address at 7.
// Adding or moving a column means changing both together.
constexpr const char* kColumns =
    "SELECT [id],[user],[label],[role],[created_at],[expires_at],[last_used_at],"
    "[last_used_address] FROM [tbApiToken]";

// 32 random bytes: 256 bits that no one guesses.
constexpr std::size_t kRandomBytes = 32;

// Turns the cursor's current row into an ApiToken. It relies on the column positions fixed by
// kColumns.
ApiToken row_of(const SqlCursor& cursor) {
  ApiToken token;
  token.id = cursor.column_int64(0);
  token.user = std::string(cursor.column_text(1));
  token.label = std::string(cursor.column_text(2));
  // An unknown role in the file gives the least rights.
  token.role = parse_role(cursor.column_text(3)).value_or(Role::viewer);
  token.created_at = cursor.column_int64(4);
  token.expires_at = cursor.column_int64(5);
  token.last_used_at = cursor.column_int64(6);
  token.last_used_address = std::string(cursor.column_text(7));
  return token;
}

// Runs kColumns plus the given WHERE/ORDER tail, lets bind fill the placeholders, and collects
// every row. A statement that fails to prepare gives an empty vector, which looks the same as no
// match.
template <typename Bind>
std::vector<ApiToken> tokens_where(SqlConnection& connection, const std::string& where, Bind bind) {
  std::vector<ApiToken> rows;
  SqlStatement statement(&connection);
  const std::string sql = std::string(kColumns) + where;
  if (!statement.prepare(sql.c_str())) return rows;
  bind(statement);
  const auto cursor = statement.cursor();
  while (cursor->next()) rows.push_back(row_of(*cursor));
  return rows;
}

// Takes the vector by value so the first row can be moved out rather than copied. Any further rows
// are dropped.
std::optional<ApiToken> first(std::vector<ApiToken> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace

bool ApiTokenDb::open() {
  return ensure_schema(connection_).result == MigrationResult::done;
}

// Draws the random text, stores only secret_digest of it, and returns the text together with a row
// built from the arguments. The returned row's last_used fields keep their defaults (0 and empty),
// as for a token that has never been used. Any failure before the insert runs returns nullopt, and
// nothing is stored.
std::optional<std::pair<std::string, ApiToken>> ApiTokenDb::create(std::string_view user,
                                                                   std::string_view label,
                                                                   Role role,
                                                                   std::int64_t expires_at,
                                                                   std::int64_t now) {
  auto text = random_secret(kPrefix, kRandomBytes);
  if (!text) return std::nullopt;
  SqlStatement insert(&connection_);
  if (!insert.prepare("INSERT INTO [tbApiToken] ([digest],[user],[label],[role],[created_at],"
                      "[expires_at]) VALUES (?,?,?,?,?,?);")) {
    return std::nullopt;
  }
  insert.bind_text(1, secret_digest(*text));
  insert.bind_text(2, user);
  insert.bind_text(3, label);
  insert.bind_text(4, role_name(role));
  insert.bind_int64(5, now);
  insert.bind_int64(6, expires_at);
  if (!insert.execute()) return std::nullopt;
  insert.finalize();
  ApiToken row;
  // The id is the rowid of the insert that just ran on this same connection.
  row.id = connection_.last_insert_rowid();
  row.user = std::string(user);
  row.label = std::string(label);
  row.role = role;
  row.created_at = now;
  row.expires_at = expires_at;
  return std::make_pair(std::move(*text), std::move(row));
}

// Rejects text of the wrong shape before hashing or querying. The length must equal the prefix
// plus twice kRandomBytes: 3 + 64 = 67 characters.
std::optional<ApiToken> ApiTokenDb::find(std::string_view token_text) {
  // Only texts of our own form are looked up.
  if (!token_text.starts_with(kPrefix) || token_text.size() != kPrefix.size() + 2 * kRandomBytes) {
    return std::nullopt;
  }
  const std::string digest = secret_digest(token_text);
  return first(tokens_where(connection_, " WHERE [digest]=?;",
                            [&](SqlStatement& s) { s.bind_text(1, digest); }));
}

std::optional<ApiToken> ApiTokenDb::get(std::int64_t id) {
  return first(
      tokens_where(connection_, " WHERE [id]=?;", [&](SqlStatement& s) { s.bind_int64(1, id); }));
}

std::vector<ApiToken> ApiTokenDb::list(std::string_view user) {
  // An empty user means no WHERE clause at all, so every user's tokens come back, highest id
  // first.
  if (user.empty()) return tokens_where(connection_, " ORDER BY [id] DESC;", [](SqlStatement&) {});
  return tokens_where(connection_, " WHERE [user]=? ORDER BY [id] DESC;",
                      [&](SqlStatement& s) { s.bind_text(1, user); });
}

std::size_t ApiTokenDb::count_of(std::string_view user) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("SELECT count(*) FROM [tbApiToken] WHERE [user]=?;")) return 0;
  statement.bind_text(1, user);
  const auto cursor = statement.cursor();
  // A failed prepare and a user with no tokens both give 0.
  return cursor->next() ? static_cast<std::size_t>(cursor->column_int64(0)) : 0;
}

void ApiTokenDb::touch(const ApiToken& token, std::int64_t now, std::string_view address) {
  // Skips the write only when the last note is recent and the address is unchanged. With
  // last_used_at 1000 and the same address, now 1059 is skipped and now 1060 writes. A new address
  // writes at once.
  if (now - token.last_used_at < kTouchEverySeconds && address == token.last_used_address) return;
  SqlStatement statement(&connection_);
  if (!statement.prepare(
          "UPDATE [tbApiToken] SET [last_used_at]=?,[last_used_address]=? WHERE [id]=?;")) {
    return;
  }
  statement.bind_int64(1, now);
  statement.bind_text(2, address);
  statement.bind_int64(3, token.id);
  statement.execute();
}

// True only when the statement ran and deleted a row. An unknown id gives false.
bool ApiTokenDb::remove(std::int64_t id) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("DELETE FROM [tbApiToken] WHERE [id]=?;")) return false;
  statement.bind_int64(1, id);
  return statement.execute() && connection_.changes() > 0;
}

void ApiTokenDb::remove_user(std::string_view user) {
  SqlStatement statement(&connection_);
  if (!statement.prepare("DELETE FROM [tbApiToken] WHERE [user]=?;")) return;
  statement.bind_text(1, user);
  statement.execute();
}

}  // namespace veltrane
