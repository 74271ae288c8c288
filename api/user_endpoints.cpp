// User management endpoints: save, search, delete.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "users/password_hash.h"
#include "users/user_db.h"
#include "common/background_worker.h"
#include "web/form_vars.h"
#include "api/user_endpoints.h"
#include "api/auth_endpoints.h"
#include "api/off_web_thread.h"
#include "api/login_session_table.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

bool is_administrator(UserDb& db, const LoginSession& session) {
  return db.user_status(session.user) == 1;
}

void reply_forbidden(ApiReply& reply) {
  reply.send_message(403, "forbidden");
}

// An administrator may save any name; an ordinary user only their own.
bool may_save(UserDb& db, const LoginSession& session, std::string_view name) {
  return session.user == name || is_administrator(db, session);
}

// Leading white space, an optional sign and the decimal digits after it; 0 without digits.
std::int64_t leading_integer(const char* text) {
  return std::strtoll(text, nullptr, 10);
}

}  // namespace

UserEndpoints::UserEndpoints(UserDb& users, LoginSessionTable& sessions,
                             BackgroundWorker& password_worker, AuthEndpoints& auth)
    : users_(users), sessions_(sessions), password_worker_(password_worker), auth_(auth) {}

void UserEndpoints::save(ApiReply reply, const HttpRequest& request) {
  const LoginSession* session = auth_.authorise(reply, request);
  if (session == nullptr) return;
  char user[20] = {};
  if (get_http_var(request.body, "user", user) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  char pwd[50] = {};
  if (get_http_var(request.body, "pwd", pwd) < 1) {
    return reply.send_message(400, "pwd not allow empty");
  }
  if (!may_save(users_, *session, user)) return reply_forbidden(reply);
  run_off_web_thread(
      password_worker_, std::move(reply),
      [password = std::string(pwd)] { return hash_password(password); },
      [this, name = std::string(user), session_id = session->id](ApiReply answer,
                                                                 std::string hash) {
        // The session may have ended (its user deleted) while the hash was made: the rights
        // count as they are when the row is written.
        const LoginSession* saver = sessions_.find_id(session_id);
        if (saver == nullptr) return AuthEndpoints::reply_unauthorized(answer);
        if (!may_save(users_, *saver, name)) return reply_forbidden(answer);
        // A store failure does not change the reply.
        if (!hash.empty()) users_.save_user_hash(name, hash);
        answer.send_message(200, "ok");
      });
}

void UserEndpoints::remove(ApiReply reply, const HttpRequest& request) {
  const LoginSession* session = auth_.authorise(reply, request);
  if (session == nullptr) return;
  if (!is_administrator(users_, *session)) return reply_forbidden(reply);
  char users[2047] = {};
  if (get_http_var(request.body, "user", users) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  // Comma-separated names; empty pieces are skipped, blanks stay part of the name.
  const std::string_view list(users);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = list.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    users_.delete_user(name);
    // A deleted user is logged out everywhere; an administrator's row (and sessions) stay.
    if (!users_.user_status(name)) sessions_.destroy_user(name);
  }
  reply.send_message(200, "ok");
}

void UserEndpoints::search(ApiReply reply, const HttpRequest& request) {
  const LoginSession* session = auth_.authorise(reply, request);
  if (session == nullptr) return;
  if (!is_administrator(users_, *session)) return reply_forbidden(reply);
  char limit_text[10] = {};
  char page_text[10] = {};
  char user[20] = {};
  get_http_var(request.query_string, "limit", limit_text);
  get_http_var(request.query_string, "page", page_text);
  const bool has_search = get_http_var(request.query_string, "user", user) > 0;

  // Both values have at most 9 digits, so the offset fits 64 bits.
  const std::int64_t limit = leading_integer(limit_text);
  const std::int64_t page = leading_integer(page_text);
  const std::int64_t page_index = page >= 1 ? page - 1 : 0;

  const UserPage found = users_.search(has_search ? std::optional<std::string>(user) : std::nullopt,
                                       limit, page_index);
  std::string body = "{\"data\":[";
  for (const UserRow& row : found.rows) {
    body += "{\"user\":\"";
    append_json_escaped(body, row.name);
    body += "\",\"status\":\"";
    body += std::to_string(row.status);
    body += "\"},";
  }
  if (found.rows.empty()) {
    body += ']';
  } else {
    body.back() = ']';
  }
  body += ",\"message\": \"ok\" ,\"code\": 0 ,\"count\": ";
  body += std::to_string(found.count);
  body += '}';
  reply.send(api_reply(kHeaderBlock200, body));
}

}  // namespace veltrane
