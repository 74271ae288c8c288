// The user store: the table tbUser in the SQLite file data.db, holding each account's name, its
// password as an Argon2id hash string and its status (1 for the built-in administrator "admin",
// which is never deleted, 0 for every other account); beside it the table tbUserAccount holds
// each account's role (users/roles.h) and the time of its last sign-in. An account of a store
// from before roles has no row there and is a viewer, which keeps the rights it had (reading the
// console, changing its own password); "admin" is an administrator whatever that table says.
// The SQL of those two tables is here; every other table of the same file has its own class
// with its own SQL beside it: tbStreamKey (stream_key_db.*), tbApiToken (api_token_db.*), tbAudit
// (audit_log.*), tbLiveStream (live_stream_db.*) and tbMqttLogin (mqtt_login_db.*).
//
// The slow password work (hashing, checking: users/password_hash.h) is separate from the row
// operations, so that the web thread can do the quick SQL itself and hand only the hashing to a
// worker. Owned by HubApi; used only on the web thread (open on the main thread before it runs).
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "users/roles.h"
#include "users/schema.h"

namespace veltrane {

class SqlConnection;

struct UserRow {
  std::string name;
  int status = 0;
  Role role = Role::viewer;
  std::int64_t last_sign_in = 0;  // seconds since 1970; 0: never
};

// The outcome of a role change or a deletion that the administrators' rule may refuse.
enum class AccountChange { done, no_such_user, built_in, last_administrator, failed };

struct UserPage {
  std::vector<UserRow> rows;
  int count = 0;  // all rows that match, not only this page's
};

class UserDb {
 public:
  UserDb();
  ~UserDb();
  UserDb(const UserDb&) = delete;
  UserDb& operator=(const UserDb&) = delete;

  // Opens the database file (created readable by its owner only), brings its schema to the
  // latest version (users/schema.h) and inserts the first administrator "admin" with the hash of
  // first_admin_digest (which fails harmlessly once the row exists). False when the file is not a
  // usable database or its schema is newer than this program's (migration() says which). On an open
  // store returns true and runs no SQL.
  bool open(const char* path, std::string_view first_admin_digest);

  // Deletes the user of that name, unless it is the built-in "admin" or the last administrator.
  AccountChange delete_user(std::string_view user);
  // Gives the user that role, unless that would leave no administrator or demote "admin".
  AccountChange set_role(std::string_view user, Role role);
  std::optional<Role> user_role(std::string_view user);
  // Notes a successful sign-in (seconds since 1970).
  void record_sign_in(std::string_view user, std::int64_t at);
  std::optional<UserRow> user_row(std::string_view user);

  std::optional<std::string> stored_password(std::string_view user);
  std::optional<int> user_status(std::string_view user);
  // The stored name that equals user regardless of ASCII letter case, if any.
  std::optional<std::string> name_like(std::string_view user);
  // The first stored name for which matches is true, if any (every row is read).
  std::optional<std::string> find_name(const std::function<bool(std::string_view)>& matches);
  // Adds the user (status 1 and administrator for "admin", else the role given) or replaces its
  // password hash in place, keeping the row, its status and its role. False when the store
  // refused the write.
  bool save_user_hash(std::string_view user, std::string_view pwd_hash,
                      Role role_if_new = Role::viewer);
  // Replaces the stored password only if it is still old_stored.
  bool replace_password(std::string_view user, std::string_view old_stored,
                        std::string_view new_stored);

  // What the last open found and did to the schema.
  const MigrationOutcome& migration() const { return last_migration_; }

  // The open store, for the other tables kept in the same file (stream keys).
  SqlConnection& connection() { return *connection_; }

  // One page of users, administrators first, and the number of all that match: names that
  // contain name_part literally ("%" and "_" are no wildcards; all names without it); limit 0
  // means no limit.
  UserPage search(const std::optional<std::string>& name_part, std::int64_t limit,
                  std::int64_t page_index);

 private:
  std::int64_t administrator_count();
  bool insert_or_update_password(std::string_view user, std::string_view pwd_hash, int status);

  std::unique_ptr<SqlConnection> connection_;
  MigrationOutcome last_migration_;
};

}  // namespace veltrane
