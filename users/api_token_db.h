// API tokens: the secrets scripts and monitoring send as "Authorization: Bearer <token>" instead
// of a browser's login cookie. A signed-in user makes one for itself, with a label, a role no
// higher than its own and an expiry; the token's text is shown once and stored only as its
// SHA-256 digest (common/secret_text.h), so the store cannot give it back. Revoking removes the
// row: the next request with it is refused. Each use notes its time and address (at most once a
// minute per token, so that a busy script does not write to the store on every request).
//
// Kept in the table tbApiToken of the user store's file. Owned by HubApi; used only on the web
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "users/roles.h"

namespace veltrane {

class SqlConnection;

struct ApiToken {
  std::int64_t id = 0;
  std::string user;   // whose token it is
  std::string label;  // what it is for
  Role role = Role::viewer;
  std::int64_t created_at = 0;  // seconds since 1970
  std::int64_t expires_at = 0;
  std::int64_t last_used_at = 0;  // 0: never
  std::string last_used_address;
};

class ApiTokenDb {
 public:
  static constexpr std::size_t kMaxTokensPerUser = 50;
  static constexpr std::int64_t kTouchEverySeconds = 60;
  static constexpr std::string_view kPrefix = "vt_";

  explicit ApiTokenDb(SqlConnection& connection) : connection_(connection) {}

  // Brings the file's schema up to date (users/schema.h); false when the store refuses.
  bool open();
  // A new token for user; its text (returned once, never stored) and its row. nullopt when the
  // store refuses the row.
  std::optional<std::pair<std::string, ApiToken>> create(std::string_view user,
                                                         std::string_view label, Role role,
                                                         std::int64_t expires_at, std::int64_t now);
  // The row of the token with this text, or nullopt (unknown, or not a token at all).
  std::optional<ApiToken> find(std::string_view token_text);
  std::optional<ApiToken> get(std::int64_t id);
  // One user's tokens, or every token for an empty user; newest first.
  std::vector<ApiToken> list(std::string_view user);
  std::size_t count_of(std::string_view user);
  // Notes a use at now from address, unless the last note is less than kTouchEverySeconds old.
  void touch(const ApiToken& token, std::int64_t now, std::string_view address);
  bool remove(std::int64_t id);
  // Removes every token of user (the user was deleted).
  void remove_user(std::string_view user);

 private:
  SqlConnection& connection_;
};

}  // namespace veltrane
