// The user store: the table tbUser in the SQLite file data.db, holding each account's name, its
// password as an Argon2id hash string and its status (1 administrator, 0 ordinary user).
// All of the account table's SQL is here; the stream keys' table has its own
// (users/stream_key_db.*), in the same file.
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

namespace veltrane {

class SqlConnection;

struct UserRow {
  std::string name;
  int status = 0;
};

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

  // Opens the database file (created readable by its owner only), creates tbUser if it is
  // missing and inserts the first administrator "admin" with the hash of first_admin_digest
  // (which fails harmlessly once the row exists). False when the file is not a usable database.
  // On an open store returns true and runs no SQL.
  bool open(const char* path, std::string_view first_admin_digest);

  // Deletes the ordinary user of that name; administrators stay. True when a row was deleted.
  bool delete_user(std::string_view user);

  std::optional<std::string> stored_password(std::string_view user);
  std::optional<int> user_status(std::string_view user);
  // The stored name that equals user regardless of ASCII letter case, if any.
  std::optional<std::string> name_like(std::string_view user);
  // The first stored name for which matches is true, if any (every row is read).
  std::optional<std::string> find_name(const std::function<bool(std::string_view)>& matches);
  // Adds the user (status 1 for "admin") or replaces its password hash in place, keeping the
  // row and its status. False when the store refused the write.
  bool save_user_hash(std::string_view user, std::string_view pwd_hash);
  // Replaces the stored password only if it is still old_stored.
  bool replace_password(std::string_view user, std::string_view old_stored,
                        std::string_view new_stored);

  // The open store, for the other tables kept in the same file (stream keys).
  SqlConnection& connection() { return *connection_; }

  // One page of users, administrators first, and the number of all that match: names that
  // contain name_part literally ("%" and "_" are no wildcards; all names without it); limit 0
  // means no limit.
  UserPage search(const std::optional<std::string>& name_part, std::int64_t limit,
                  std::int64_t page_index);

 private:
  std::unique_ptr<SqlConnection> connection_;
};

}  // namespace veltrane
