// UserDb: every statement the store runs, each compiled for the one call.
#include "users/user_db.h"

#include <string>

#include "users/password_hash.h"
#include "users/sql.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

// Runs one statement with its text parameters bound; nullopt when it does not compile,
// otherwise the result of execute.
template <typename... Texts>
std::optional<bool> execute_with(SqlConnection* connection, const char* sql, Texts... texts) {
  // The comma fold binds left to right, so the texts fill the parameters in order: execute_with(c,
  // sql, a, b) binds a to 1 and b to 2. Bind results are not checked.
  SqlStatement statement(connection);
  if (!statement.prepare(sql)) return std::nullopt;
  int index = 1;
  (statement.bind_text(index++, texts), ...);
  return statement.execute();
}

// The CASE makes status 1 an administrator whatever tbUserAccount holds. The LEFT JOIN keeps
// accounts without a tbUserAccount row, which read as viewer with a last sign-in of 0.
constexpr const char* kRowColumns =
    "SELECT u.[user],u.[status],CASE WHEN u.[status]=1 THEN 'administrator' ELSE "
    "coalesce(a.[role],'viewer') END,coalesce(a.[last_sign_in],0) FROM [tbUser] u LEFT JOIN "
    "[tbUserAccount] a ON a.[user]=u.[user]";

UserRow row_of(const SqlCursor& cursor) {
  // A role text that parse_role does not accept reads as viewer.
  return UserRow{std::string(cursor.column_text(0)), cursor.column_int(1),
                 parse_role(cursor.column_text(2)).value_or(Role::viewer), cursor.column_int64(3)};
}

// Runs work in one transaction, committed only when it returns true.
template <typename Work>
bool in_transaction(SqlConnection* connection, Work work) {
  // When work returns false, the transaction's destructor rolls back. When BEGIN failed because a
  // transaction is already open, commit returns true and the outer transaction decides.
  SqlTransaction transaction(*connection);
  return work() && transaction.commit();
}

}  // namespace

UserDb::UserDb() : connection_(std::make_unique<SqlConnection>()) {}

UserDb::~UserDb() = default;

bool UserDb::open(const char* path, std::string_view first_admin_digest) {
  if (connection_->is_open()) return true;
  if (!connection_->open(path)) return false;
  // A file that is not a database (or cannot be written) fails here, before anything is served,
  // and so does one from a newer release.
  last_migration_ = ensure_schema(*connection_);
  if (last_migration_.result != MigrationResult::done) {
    // Closing on failure leaves is_open false, so a later open can try again.
    connection_->close();
    return false;
  }
  // The result is ignored: on every start but the first the INSERT meets the existing row.
  SqlStatement insert(connection_.get());
  // The name and status 1 are fixed in the text; only the hash is bound.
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
  // The new hash fills the first placeholder, then the name, then the old hash, matching the SET
  // and WHERE order. A statement that does not compile turns into false.
  return execute_with(connection_.get(), "UPDATE [tbUser] SET [pwd]=? WHERE [user]=? AND [pwd]=?;",
                      new_stored, user, old_stored)
      .value_or(false);
}

std::optional<UserRow> UserDb::user_row(std::string_view user) {
  SqlStatement statement(connection_.get());
  const std::string sql = std::string(kRowColumns) + " WHERE u.[user]=?;";
  if (!statement.prepare(sql.c_str())) return std::nullopt;
  statement.bind_text(1, user);
  const auto cursor = statement.cursor();
  if (!cursor->next()) return std::nullopt;
  return row_of(*cursor);
}

std::optional<Role> UserDb::user_role(std::string_view user) {
  const auto row = user_row(user);
  if (!row) return std::nullopt;
  // The role comes from the joined row, so "admin" is an administrator through its status alone.
  return row->role;
}

std::int64_t UserDb::administrator_count() {
  SqlStatement statement(connection_.get());
  if (!statement.prepare("SELECT count(*) FROM [tbUser] u LEFT JOIN [tbUserAccount] a ON "
                         "a.[user]=u.[user] WHERE u.[status]=1 OR a.[role]='administrator';")) {
    return 0;
  }
  const auto cursor = statement.cursor();
  return cursor->next() ? cursor->column_int64(0) : 0;
}

AccountChange UserDb::delete_user(std::string_view user) {
  // The outcome starts as failed and stays so when a statement fails. The work returns true only
  // for done, so every other outcome rolls the transaction back.
  AccountChange outcome = AccountChange::failed;
  // The check and the deletion in one transaction: nothing comes between them.
  in_transaction(connection_.get(), [&] {
    const auto row = user_row(user);
    if (!row) {
      outcome = AccountChange::no_such_user;
    } else if (row->status == 1) {
      outcome = AccountChange::built_in;
    } else if (row->role == Role::administrator && administrator_count() <= 1) {
      // Example: with administrators A and B, deleting A sees a count of 2 and goes on. Once A is
      // gone, deleting B sees 1 and is refused.
      outcome = AccountChange::last_administrator;
    } else if (execute_with(connection_.get(),
                            "delete from [tbUser] where [user]=? and [status]<>1;", user)
                   .value_or(false) &&
               execute_with(connection_.get(), "DELETE FROM [tbUserAccount] WHERE [user]=?;", user)
                   .value_or(false)) {
      // The DELETE repeated the status guard, and the tbUserAccount row went too, so a later
      // account of that name starts without this one's role.
      outcome = AccountChange::done;
    }
    return outcome == AccountChange::done;
  });
  return outcome;
}

AccountChange UserDb::set_role(std::string_view user, Role role) {
  AccountChange outcome = AccountChange::failed;
  in_transaction(connection_.get(), [&] {
    const auto row = user_row(user);
    if (!row) {
      outcome = AccountChange::no_such_user;
    } else if (row->role == role) {
      // An unchanged role counts as done before the built-in check. Giving "admin" the
      // administrator role succeeds with no write, while any other role for it is built_in.
      outcome = AccountChange::done;
    } else if (row->status == 1) {
      outcome = AccountChange::built_in;
    } else if (row->role == Role::administrator && administrator_count() <= 1) {
      // Only a demotion reaches the count check; a user who is not an administrator fails the
      // first half of the test.
      outcome = AccountChange::last_administrator;
    } else if (execute_with(connection_.get(),
                            "INSERT INTO [tbUserAccount] ([user],[role]) VALUES (?,?) "
                            "ON CONFLICT([user]) DO UPDATE SET [role]=excluded.[role];",
                            user, role_name(role))
                   .value_or(false)) {
      // The upsert wrote only the role, so an existing row's last sign-in survives.
      outcome = AccountChange::done;
    }
    return outcome == AccountChange::done;
  });
  return outcome;
}

void UserDb::record_sign_in(std::string_view user, std::int64_t at) {
  SqlStatement statement(connection_.get());
  // The upsert changes only last_sign_in and keeps the role; a failure is not reported.
  if (!statement.prepare("INSERT INTO [tbUserAccount] ([user],[last_sign_in]) VALUES (?,?) "
                         "ON CONFLICT([user]) DO UPDATE SET "
                         "[last_sign_in]=excluded.[last_sign_in];")) {
    return;
  }
  statement.bind_text(1, user);
  statement.bind_int64(2, at);
  statement.execute();
}

std::optional<std::string> UserDb::name_like(std::string_view user) {
  SqlStatement statement(connection_.get());
  // NOCASE folds ASCII letters only, and the stored spelling is returned.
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
    // The view lasts only until the next step, so the name is copied before the statement is
    // released.
    if (matches(name)) return std::string(name);
  }
  return std::nullopt;
}

bool UserDb::save_user_hash(std::string_view user, std::string_view pwd_hash, Role role_if_new) {
  // Status 1 applies only to the name "admin". For an existing user the upsert ignores it, and the
  // stored status stays.
  const int status = user == "admin" ? 1 : 0;
  // A user counts as new when no password row is found.
  if (!stored_password(user)) {
    // A new account: its role row first (replacing any left from an account of that name
    // deleted by another program), then the account, together.
    return in_transaction(connection_.get(), [&] {
      // INSERT OR REPLACE drops any leftover row of that name, its last sign-in included. If the
      // account insert then fails, the transaction undoes the role row too.
      return execute_with(connection_.get(),
                          "INSERT OR REPLACE INTO [tbUserAccount] ([user],[role]) VALUES (?,?);",
                          user, role_name(role_if_new))
                 .value_or(false) &&
             insert_or_update_password(user, pwd_hash, status);
    });
  }
  return insert_or_update_password(user, pwd_hash, status);
}

bool UserDb::insert_or_update_password(std::string_view user, std::string_view pwd_hash,
                                       int status) {
  SqlStatement statement(connection_.get());
  // An existing row keeps its place and its status; only the password changes.
  if (!statement.prepare("INSERT INTO [tbUser] ([user],[pwd],[status]) VALUES (?,?,?) "
                         "ON CONFLICT([user]) DO UPDATE SET [pwd]=excluded.[pwd];")) {
    return false;
  }
  statement.bind_text(1, user);
  statement.bind_text(2, pwd_hash);
  // The status is used only when the row is new.
  statement.bind_int(3, status);
  return statement.execute();
}

UserPage UserDb::search(const std::optional<std::string>& name_part, std::int64_t limit,
                        std::int64_t page_index) {
  // The account's own columns and, beside them, its role and last sign-in.
  std::string list_sql = std::string(kRowColumns) + "  where 1=1";
  // "where 1=1" lets each optional filter begin with " and".
  std::string count_sql = "SELECT count(*) as count FROM [tbUser] where 1=1";
  if (name_part) {
    list_sql += " and u.[user] like ? escape '\\'";
    count_sql += " and [user] like ? escape '\\'";
  }
  list_sql += " order by u.[status] asc";
  count_sql += " order by [status] asc";
  // Only numbers go into the text; the name part is always bound.
  if (limit > 0) {
    // Example: limit 20 and page_index 2 give " limit 40,20", which is rows 41 to 60 of the order.
    list_sql += " limit " + std::to_string(limit * page_index) + "," + std::to_string(limit);
  }
  // The part is matched literally: the pattern's own wildcards are escaped.
  std::string pattern = "%";
  // Example: name_part "a_b" gives the pattern %a\_b%. The escape character named in the SQL is
  // one backslash.
  for (const char c : name_part.value_or("")) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';

  UserPage page;
  SqlStatement statement(connection_.get());
  if (statement.prepare(list_sql.c_str())) {
    // Both statements take the same pattern at parameter 1.
    if (name_part) statement.bind_text(1, pattern);
    const auto cursor = statement.cursor();
    while (cursor->next()) {
      page.rows.push_back(row_of(*cursor));
    }
    // Finalizing here releases the list statement before the same object is prepared for the
    // count.
    statement.finalize();
  }
  if (statement.prepare(count_sql.c_str())) {
    if (name_part) statement.bind_text(1, pattern);
    const auto cursor = statement.cursor();
    // No row, or a failed prepare, leaves the count at 0.
    if (cursor->next()) page.count = cursor->column_int(0);
    statement.finalize();
  }
  return page;
}

}  // namespace veltrane
