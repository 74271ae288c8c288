// User management endpoints: save, search, delete.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "users/first_admin_digest.h"
#include "users/password_hash.h"
#include "users/user_db.h"
#include "users/user_names.h"
#include "web/form_vars.h"
#include "api/user_endpoints.h"
#include "access/route_guard.h"
#include "access/password_queue.h"
#include "access/login_session_table.h"
#include "access/request_origin.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

bool is_administrator(UserDb& db, const LoginSession& session) {
  return db.user_status(session.user) == 1;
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
                             PasswordQueue& password_queue)
    : users_(users), sessions_(sessions), password_queue_(password_queue) {}

void UserEndpoints::save(ApiReply reply, const HttpRequest& request, const CallerLogin& caller) {
  const LoginSession* session = caller.session;  // even one that must change its password
  char user[20] = {};
  if (get_http_var(request.body, "user", user) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  char pwd[50] = {};
  if (get_http_var(request.body, "pwd", pwd) < 1) {
    return reply.send_message(400, "pwd not allow empty");
  }
  const bool own = session->user == user;
  if (session->password_change_required) {
    if (!own) return reply_password_change_required(reply);
    if (!host_names_this_machine(request, host_names_)) {
      return reply.send_message(403, "open this page by an address of this machine");
    }
    if (std::string_view(pwd) == build_default_admin_digest()) {
      return reply.send_message(400, "choose another password");
    }
  }
  if (!may_save(users_, *session, user)) return reply_forbidden(reply);
  // New names follow the name rule; an existing account keeps its name.
  if (!users_.user_status(user) && !is_valid_user_name(user)) {
    return reply.send_message(400, "user name not allowed");
  }
  // One's own password changes only with the current one, checked here and not by the page.
  std::optional<std::string> stored;
  char oldpwd[50] = {};
  if (own) {
    if (get_http_var(request.body, "oldpwd", oldpwd) < 1) {
      return reply.send_message(400, "oldpwd not allow empty");
    }
    stored = users_.stored_password(user);
    if (!stored) return reply.send_message(400, "current password wrong");
  }
  struct Result {
    bool current_matches = true;
    std::string hash;
  };
  // Charged to the address and to the session: neither can hold more than its share.
  char session_key[32];
  std::snprintf(session_key, sizeof session_key, "session %llx",
                static_cast<unsigned long long>(session->id));
  password_queue_.run(
      {"address " + request.remote_address, session_key}, std::move(reply),
      [stored, current = std::string(oldpwd), password = std::string(pwd)] {
        Result result;
        if (stored) result.current_matches = check_password(*stored, current).matches;
        if (result.current_matches) result.hash = hash_password(password);
        return result;
      },
      [this, name = std::string(user), session_id = session->id, own, stored](ApiReply answer,
                                                                              Result result) {
        // The session may have ended (its user deleted) while the hash was made: the rights
        // count as they are when the row is written.
        LoginSession* saver = sessions_.find_id(session_id);
        if (saver == nullptr) return reply_unauthorized(answer);
        if (!may_save(users_, *saver, name)) return reply_forbidden(answer);
        if (own && (!result.current_matches || users_.stored_password(name) != stored)) {
          return answer.send_message(400, "current password wrong");
        }
        // "Admin" cannot be created beside "admin": names differing only in case are one.
        const auto existing = users_.name_like(name);
        if (existing && *existing != name) return answer.send_message(400, "user exists");
        // Nor beside one it cannot be told from ("аdmin" with a Cyrillic a, "ａdmin").
        if (!existing) {
          const std::u32string skeleton = user_name_skeleton(name);
          if (users_.find_name(
                  [&](std::string_view other) { return user_name_skeleton(other) == skeleton; })) {
            return answer.send_message(400, "user name looks like another");
          }
        }
        if (result.hash.empty() || !users_.save_user_hash(name, result.hash)) {
          return answer.send_message(500, "store write failed");
        }
        // A new password ends every other session of that user; the one that changed it stays.
        sessions_.destroy_user(name, own ? session_id : 0);
        if (own) saver->password_change_required = false;
        answer.send_message(200, "ok");
      });
}

void UserEndpoints::remove(ApiReply reply, const HttpRequest& request) {
  char users[2047] = {};
  if (get_http_var(request.body, "user", users) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  // Comma-separated names; empty pieces are skipped, blanks stay part of the name. The reply is
  // "ok" when every name was deleted, and otherwise names those that were not (administrators,
  // unknown names, a store that refused).
  const std::string_view list(users);
  std::string kept;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = list.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    if (users_.delete_user(name)) {
      sessions_.destroy_user(name);  // a deleted user is logged out everywhere
      continue;
    }
    if (!kept.empty()) kept += ',';
    append_json_escaped(kept, name);
  }
  if (kept.empty()) return reply.send_message(200, "ok");
  reply.send(api_reply(kHeaderBlock400, "{ \"message\": \"not deleted: " + kept + "\" }"));
}

void UserEndpoints::search(ApiReply reply, const HttpRequest& request) {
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
