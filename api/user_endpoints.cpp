// User management endpoints: save, search, delete.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "users/first_admin_digest.h"
#include "users/password_hash.h"
#include "users/api_token_db.h"
#include "users/audit_log.h"
#include "users/user_db.h"
#include "users/user_names.h"
#include "web/form_vars.h"
#include "api/user_endpoints.h"

#include "api/shared_sessions.h"
#include "api/auth_endpoints.h"
#include "api/form_fields.h"
#include "access/password_queue.h"
#include "access/login_session_table.h"
#include "access/request_origin.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

bool is_administrator(UserDb& db, const LoginSession& session) {
  return db.user_role(session.user) == Role::administrator;
}

// Why a deletion or role change was refused, in the reply's and the audit log's words.
std::string_view refusal_text(AccountChange change) {
  switch (change) {
    case AccountChange::done:
      return "ok";
    case AccountChange::no_such_user:
      return "no such user";
    case AccountChange::built_in:
      return "the built-in administrator stays";
    case AccountChange::last_administrator:
      return "the last administrator stays";
    case AccountChange::failed:
      break;
  }
  return "store write failed";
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
                             PasswordQueue& password_queue, ApiTokenDb& tokens, AuditLog& audit)
    : users_(users),
      sessions_(sessions),
      password_queue_(password_queue),
      tokens_(tokens),
      audit_(audit) {}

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
    if (!own) return AuthEndpoints::reply_password_change_required(reply);
    if (!host_names_this_machine(request, host_names_)) {
      return reply.send_message(403, "open this page by an address of this machine");
    }
    if (std::string_view(pwd) == build_default_admin_digest()) {
      return reply.send_message(400, "choose another password");
    }
  }
  if (!may_save(users_, *session, user)) return reply_forbidden(reply);
  // New names follow the name rule; an existing account keeps its name.
  const auto current = users_.user_role(user);
  const bool exists = current.has_value();
  if (!exists && !is_valid_user_name(user)) {
    return reply.send_message(400, "user name not allowed");
  }
  // A new account's role (a viewer unless given); an existing one's changes by user_role.
  const auto asked = role_field(request.body, current.value_or(Role::viewer));
  if (!asked) return reply.send_message(400, kBadRole);
  if (current && *current != *asked) {
    return reply.send_message(400, "change an existing user's role with user_role");
  }
  const Role role = *asked;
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
      [this, name = std::string(user), session_id = session->id, own, stored, exists, role,
       actor = session->user, address = request.remote_address](ApiReply answer, Result result) {
        const std::string action = exists ? "password_change" : "user_create";
        const std::string object = exists ? name : name + " as " + std::string(role_name(role));
        const auto refuse = [&](int status, std::string_view text) {
          audit_.record(actor, address, action, object, text);
          answer.send_message(status, text);
        };
        // The session may have ended (its user deleted) while the hash was made: the rights
        // count as they are when the row is written.
        LoginSession* saver = sessions_.find_id(session_id);
        if (saver == nullptr) return AuthEndpoints::reply_unauthorized(answer);
        if (!may_save(users_, *saver, name)) return reply_forbidden(answer);
        if (own && (!result.current_matches || users_.stored_password(name) != stored)) {
          return refuse(400, "current password wrong");
        }
        // "Admin" cannot be created beside "admin": names differing only in case are one.
        const auto existing = users_.name_like(name);
        if (existing && *existing != name) return refuse(400, "user exists");
        // Nor beside one it cannot be told from ("аdmin" with a Cyrillic a, "ａdmin").
        if (!existing) {
          const std::u32string skeleton = user_name_skeleton(name);
          if (users_.find_name(
                  [&](std::string_view other) { return user_name_skeleton(other) == skeleton; })) {
            return refuse(400, "user name looks like another");
          }
        }
        if (result.hash.empty() || !users_.save_user_hash(name, result.hash, role)) {
          return refuse(500, "store write failed");
        }
        audit_.record(actor, address, action, object, "ok");
        // A new password ends every other session of that user; the one that changed it stays.
        sessions_.destroy_user(name, own ? session_id : 0);
        if (shared_ != nullptr) shared_->end_user(name, own ? session_id : 0);
        if (own) saver->password_change_required = false;
        if (own && shared_ != nullptr) {
          // The session that changed the password is one of the fleet's without that mark now.
          shared_->publish(
              answer.web_executor(),
              SharedSession{saver->id, saver->user, saver->role, false, saver->previous_sign_in},
              [](bool) {});
        }
        answer.send_message(200, "ok");
      });
}

void UserEndpoints::remove(ApiReply reply, const HttpRequest& request, const CallerLogin& caller) {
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
    const AccountChange change = users_.delete_user(name);
    audit_.record(caller.who.actor(), request.remote_address, "user_delete", name,
                  refusal_text(change));
    if (change == AccountChange::done) {
      sessions_.destroy_user(name);  // a deleted user is logged out everywhere
      if (shared_ != nullptr) shared_->end_user(std::string(name));
      tokens_.remove_user(name);  // and its tokens stop working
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
  // detail=1: each row also names its role and last sign-in (the console's list).
  char detail[4] = {};
  const bool detailed =
      get_http_var(request.query_string, "detail", detail) > 0 && std::string_view(detail) == "1";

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
    if (detailed) {
      body += "\",\"role\":\"";
      body += role_name(row.role);
      body += "\",\"last_sign_in\":";
      body += std::to_string(row.last_sign_in);
      body += "},";
    } else {
      body += "\"},";
    }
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

void UserEndpoints::set_role(ApiReply reply, const HttpRequest& request,
                             const CallerLogin& caller) {
  char user[20] = {};
  if (get_http_var(request.body, "user", user) < 1) {
    return reply.send_message(400, "user not allow empty");
  }
  const auto role = role_field(request.body, std::nullopt);  // needed here
  if (!role) return reply.send_message(400, kBadRole);
  const auto before = users_.user_role(user);
  const AccountChange change = users_.set_role(user, *role);
  const std::string object = std::string(user) + ": " +
                             std::string(before ? role_name(*before) : "none") + " -> " +
                             std::string(role_name(*role));
  audit_.record(caller.who.actor(), request.remote_address, "role_change", object,
                refusal_text(change));
  if (change != AccountChange::done) {
    return reply.send_message(change == AccountChange::failed ? 500 : 400, refusal_text(change));
  }
  if (shared_ != nullptr && before != role) {
    sessions_.destroy_user(user);
    shared_->end_user(user);
  }
  reply.send_message(200, "ok");
}

}  // namespace veltrane
