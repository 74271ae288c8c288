// UserDb: the three user operations, each compiling its statements for the one call.
#include "users/user_db.h"

#include <string>

#include "users/password_hash.h"
#include "users/sql.h"
#include "web/text_util.h"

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
  // Both results are ignored: on every start but the first the INSERT meets the existing row.
  connection_->exec(kCreateTable);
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

bool UserDb::check_login(std::string_view user, std::string_view pwd) {
  const auto stored = stored_password(user);
  if (!stored) {
    check_password_of_missing_user(pwd);
    return false;
  }
  const PasswordCheck check = check_password(*stored, pwd);
  if (check.matches && !check.new_hash.empty()) replace_password(user, *stored, check.new_hash);
  return check.matches;
}

bool UserDb::delete_user(std::string_view user) {
  return execute_with(connection_.get(), "delete from [tbUser] where [user]=? and [status]<>1;",
                      user)
      .value_or(false);
}

bool UserDb::save_user(std::string_view user, std::string_view pwd) {
  const std::string hash = hash_password(pwd);
  return !hash.empty() && save_user_hash(user, hash);
}

bool UserDb::save_user_hash(std::string_view user, std::string_view pwd_hash) {
  const int status = ascii_iequals(user, "admin") ? 1 : 0;
  SqlStatement statement(connection_.get());
  if (!statement.prepare(
          "INSERT OR REPLACE INTO [tbUser] ([user],[pwd],[status]) VALUES (?,?,?);")) {
    return false;
  }
  statement.bind_text(1, user);
  statement.bind_text(2, pwd_hash);
  statement.bind_int(3, status);
  return statement.execute();
}
