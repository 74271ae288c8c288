// UserDb: every statement the store runs, each compiled for the one call.
#include "users/user_db.h"

#include <string>

#include "users/password_hash.h"
#include "users/sql.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS [tbUser]([user] VARCHAR2(50) PRIMARY KEY NOT NULL,"
    "[pwd] VARCHAR2(128) NOT NULL,[status] TINYINT NOT NULL DEFAULT 0);";

// Runs one statement with its text parameters bound; nullopt when it does not compile,
// otherwise the result of execute.
template <typename... Texts>
std::optional<bool> execute_with(SqlConnection* connection, const char* sql, Texts... texts) {
  SqlStatement statement(connection);
  if (!statement.prepare(sql)) return std::nullopt;
  int index = 1;
  (statement.bind_text(index++, texts), ...);
  return statement.execute();
}

}  // namespace

UserDb::UserDb() : connection_(std::make_unique<SqlConnection>()) {}

UserDb::~UserDb() = default;

bool UserDb::open(const char* path, std::string_view first_admin_digest) {
  if (connection_->is_open()) return true;
  if (!connection_->open(path)) return false;
  // A file that is not a database (or cannot be written) fails here, before anything is served.
  if (!connection_->exec(kCreateTable)) {
    connection_->close();
    return false;
  }
  // The result is ignored: on every start but the first the INSERT meets the existing row.
  SqlStatement insert(connection_.get());
  if (insert.prepare("INSERT INTO [tbUser] ([user],[pwd],[status]) VALUES ('admin',?,1);")) {
    insert.bind_text(1, hash_password(first_admin_digest));
    insert.execute();
  }
  return true;
}

std::optional<std::string> UserDb::stored_password(std::string_view user) {
  SqlStatement statement(connection_.get());
  if (!statement.prepare("SELECT [pwd] from [tbUser] where [user]=?")) return std::nullopt;
  statement.bind_text(1, user);
  const auto cursor = statement.cursor();
  if (!cursor->next()) return std::nullopt;
  return std::string(cursor->column_text(0));
}

std::optional<int> UserDb::user_status(std::string_view user) {
  SqlStatement statement(connection_.get());
  if (!statement.prepare("SELECT [status] from [tbUser] where [user]=?")) return std::nullopt;
  statement.bind_text(1, user);
  const auto cursor = statement.cursor();
  if (!cursor->next()) return std::nullopt;
  return cursor->column_int(0);
}

bool UserDb::replace_password(std::string_view user, std::string_view old_stored,
                              std::string_view new_stored) {
  return execute_with(connection_.get(), "UPDATE [tbUser] SET [pwd]=? WHERE [user]=? AND [pwd]=?;",
                      new_stored, user, old_stored)
      .value_or(false);
}

bool UserDb::delete_user(std::string_view user) {
  return execute_with(connection_.get(), "delete from [tbUser] where [user]=? and [status]<>1;",
                      user)
             .value_or(false) &&
         connection_->changes() > 0;
}

std::optional<std::string> UserDb::name_like(std::string_view user) {
  SqlStatement statement(connection_.get());
  if (!statement.prepare("SELECT [user] from [tbUser] where [user]=? COLLATE NOCASE")) {
    return std::nullopt;
  }
  statement.bind_text(1, user);
  const auto cursor = statement.cursor();
  if (!cursor->next()) return std::nullopt;
  return std::string(cursor->column_text(0));
}

std::optional<std::string> UserDb::find_name(const std::function<bool(std::string_view)>& matches) {
  SqlStatement statement(connection_.get());
  if (!statement.prepare("SELECT [user] from [tbUser]")) return std::nullopt;
  const auto cursor = statement.cursor();
  while (cursor->next()) {
    const std::string_view name = cursor->column_text(0);
    if (matches(name)) return std::string(name);
  }
  return std::nullopt;
}

bool UserDb::save_user_hash(std::string_view user, std::string_view pwd_hash) {
  const int status = user == "admin" ? 1 : 0;
  SqlStatement statement(connection_.get());
  // An existing row keeps its place and its status; only the password changes.
  if (!statement.prepare("INSERT INTO [tbUser] ([user],[pwd],[status]) VALUES (?,?,?) "
                         "ON CONFLICT([user]) DO UPDATE SET [pwd]=excluded.[pwd];")) {
    return false;
  }
  statement.bind_text(1, user);
  statement.bind_text(2, pwd_hash);
  statement.bind_int(3, status);
  return statement.execute();
}

UserPage UserDb::search(const std::optional<std::string>& name_part, std::int64_t limit,
                        std::int64_t page_index) {
  std::string list_sql = "SELECT [user],[status] FROM [tbUser]  where 1=1";
  std::string count_sql = "SELECT count(*) as count FROM [tbUser] where 1=1";
  if (name_part) {
    list_sql += " and [user] like ? escape '\\'";
    count_sql += " and [user] like ? escape '\\'";
  }
  list_sql += " order by [status] asc";
  count_sql += " order by [status] asc";
  // Only numbers go into the text; the name part is always bound.
  if (limit > 0) {
    list_sql += " limit " + std::to_string(limit * page_index) + "," + std::to_string(limit);
  }
  // The part is matched literally: the pattern's own wildcards are escaped.
  std::string pattern = "%";
  for (const char c : name_part.value_or("")) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';

  UserPage page;
  SqlStatement statement(connection_.get());
  if (statement.prepare(list_sql.c_str())) {
    if (name_part) statement.bind_text(1, pattern);
    const auto cursor = statement.cursor();
    while (cursor->next()) {
      page.rows.push_back(UserRow{std::string(cursor->column_text(0)), cursor->column_int(1)});
    }
    statement.finalize();
  }
  if (statement.prepare(count_sql.c_str())) {
    if (name_part) statement.bind_text(1, pattern);
    const auto cursor = statement.cursor();
    if (cursor->next()) page.count = cursor->column_int(0);
    statement.finalize();
  }
  return page;
}

}  // namespace veltrane
