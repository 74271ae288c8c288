// The user store: the table tbUser in the SQLite file data.db, holding each account's name, its
// password as an Argon2id hash string and its status (1 administrator, 0 ordinary user).
//
// The slow password work (hashing, checking) is separate from the row operations so that the
// web thread can do the quick SQL itself and hand only the hashing to a worker; check_login and
// save_user do both in one call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class SqlConnection;

class UserDb {
 public:
  UserDb();
  ~UserDb();
  UserDb(const UserDb&) = delete;
  UserDb& operator=(const UserDb&) = delete;

  // Opens the database file, creates tbUser if it is missing and inserts the first
  // administrator "admin" with the hash of first_admin_digest (which fails harmlessly once the
  // row exists). On an open store returns true and runs no SQL.
  bool open(const char* path, std::string_view first_admin_digest);

  // True when user has a row whose password matches pwd; a clear-text row that matches is
  // rewritten as a hash.
  bool check_login(std::string_view user, std::string_view pwd);
  // Deletes the ordinary user of that name; administrators stay. True when the statement ran.
  bool delete_user(std::string_view user);
  // Adds the user or replaces its password; the status is 1 for "admin" in any letter case.
  bool save_user(std::string_view user, std::string_view pwd);

  // The row operations under check_login and save_user, for callers that hash elsewhere.
  std::optional<std::string> stored_password(std::string_view user);
  std::optional<int> user_status(std::string_view user);
  bool save_user_hash(std::string_view user, std::string_view pwd_hash);
  // Replaces the stored password only if it is still old_stored.
  bool replace_password(std::string_view user, std::string_view old_stored,
                        std::string_view new_stored);

  SqlConnection* connection() const { return connection_.get(); }

 private:
  std::unique_ptr<SqlConnection> connection_;
};
