// Login, logout, version and the replies of the login checks.
#include "api/auth_endpoints.h"

#include <chrono>
#include <cmath>
#include <string>

#include "access/login_session_table.h"
#include "common/login_throttle.h"
#include "access/password_queue.h"
#include "api/shared_sessions.h"
#include "common/log.h"
#include "common/text_util.h"
#include "users/api_token_db.h"
#include "users/audit_log.h"
#include "users/first_admin_digest.h"
#include "users/password_hash.h"
#include "users/sql.h"
#include "users/user_db.h"
#include "web/cookie.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// The throttle's names for token and session guesses: no user name can be one (control
// characters are refused).
constexpr std::string_view kTokenGuesses = "\ttoken";
constexpr std::string_view kSessionGuesses = "\tsession";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void reply_throttled(ApiReply& reply, double wait, std::string_view what) {
  const int seconds = static_cast<int>(std::ceil(wait));
  reply.send(api_reply(retry_after_header_block(429, seconds),
                       "{ \"message\": \"" + std::string(what) + "\" }"));
}

}  // namespace

AuthEndpoints::AuthEndpoints(UserDb& users, LoginSessionTable& sessions,
                             PasswordQueue& password_queue, ApiTokenDb& tokens, AuditLog& audit)
    : users_(users),
      sessions_(sessions),
      password_queue_(password_queue),
      tokens_(tokens),
      audit_(audit),
      throttle_(std::make_unique<LoginThrottle>(LoginSessionTable::steady_seconds)) {}

AuthEndpoints::~AuthEndpoints() = default;

void AuthEndpoints::login(ApiReply reply, const HttpRequest& request) {
  char user[20] = {};
  if (get_http_var(request.body, "user", user) < 1) {
    return reply.send_message(400, "user not allow empty.");
  }
  char pwd[50] = {};
  if (get_http_var(request.body, "pwd", pwd) < 1) {
    return reply.send_message(400, "pwd not allow empty.");
  }
  const std::string* cookie = request.header("cookie");
  const std::uint64_t cookie_session = cookie ? session_id_from_cookie(*cookie) : 0;

  // Guessing slows down: after repeated failures from this address (or one failure at a name
  // that others have been guessing at), wait. The name alone never makes its owner wait.
  const double wait = throttle_->wait_seconds(request.remote_address);
  if (wait > 0) return reply_throttled(reply, wait, "too many failed logins");
  // The row is read here on the web thread; only the slow check runs on the worker, and the
  // session is chosen back on the web thread once the check is done.
  auto stored = users_.stored_password(user);
  // The build's default password works only to choose another one.
  const bool default_password =
      std::string_view(user) == "admin" && std::string_view(pwd) == build_default_admin_digest();
  password_queue_.run(
      {"address " + request.remote_address}, std::move(reply),
      [stored, password = std::string(pwd)] {
        if (stored) return check_password(*stored, password);
        check_password_of_missing_user(password);
        return PasswordCheck{};
      },
      [this, stored, name = std::string(user), cookie_session, default_password,
       address = request.remote_address,
       secure = request.over_tls](ApiReply answer, PasswordCheck check) {
        // The row may have changed while the check ran: then the check no longer counts.
        if (!check.matches || users_.stored_password(name) != stored) {
          if (throttle_->record_failure(address, name)) {
            log_line(LogLevel::warning, LogArea::api,
                     "Failed logins from %s: further attempts are slowed down",
                     address.empty() ? "an unknown address" : log_safe(address).c_str());
          }
          audit_.record(name, address, "sign_in", name, "failed");
          return answer.send_message(400, "user login failed.");
        }
        throttle_->record_success(address, name);
        const auto row = users_.user_row(name);
        const std::int64_t previous_sign_in = row ? row->last_sign_in : 0;
        {
          // The sign-in time and its audit entry reach the disk together, in one sync.
          SqlTransaction both(users_.connection());
          users_.record_sign_in(name, now_seconds());
          audit_.record(name, address, "sign_in", name, "ok");
          both.commit();
        }
        if (!check.new_hash.empty()) users_.replace_password(name, *stored, check.new_hash);
        // Same user: keep the session. Another user's session is never inherited.
        LoginSession* session = sessions_.find_id(cookie_session);
        if (session != nullptr && session->user != name) {
          sessions_.destroy(*session);
          session = nullptr;
        }
        if (session == nullptr) session = &sessions_.create(name);
        session->password_change_required = default_password;
        session->previous_sign_in = previous_sign_in;
        const std::uint64_t id = session->id;
        if (shared_ == nullptr) {
          return answer.send(api_reply(cookie_header_block(id, secure), "{ \"message\": \"ok\" }"));
        }
        // The cookie goes out once every hub can find its session.
        session->role = std::string(role_name(row ? row->role : Role::viewer));
        auto held = std::make_shared<ApiReply>(std::move(answer));
        shared_->publish(held->web_executor(),
                         SharedSession{id, name, session->role, default_password, previous_sign_in},
                         [this, held, id, secure](bool written) {
                           if (written) {
                             return held->send(api_reply(cookie_header_block(id, secure),
                                                         "{ \"message\": \"ok\" }"));
                           }
                           if (LoginSession* made = sessions_.find_id(id)) sessions_.destroy(*made);
                           held->send_message(503, SharedSessions::kUnreachable);
                         });
      });
}

void AuthEndpoints::logout(ApiReply reply, const HttpRequest& request, const CallerLogin& caller) {
  if (LoginSession* session = caller.session) {
    audit_.record(session->user, request.remote_address, "sign_out", session->user, "ok");
    if (shared_ != nullptr) shared_->end(session->id);
    sessions_.destroy(*session);
  }
  reply.send_message(200, "ok");
}

bool AuthEndpoints::may_look_up_session(ApiReply& reply, const HttpRequest& request) {
  const double wait = throttle_->wait_seconds(request.remote_address);
  if (wait <= 0) return true;
  reply_throttled(reply, wait, "too many failed logins");
  return false;
}

void AuthEndpoints::unknown_session(const HttpRequest& request) {
  if (throttle_->record_failure(request.remote_address, kSessionGuesses)) {
    log_line(LogLevel::warning, LogArea::api,
             "Unknown login sessions from %s: further attempts are slowed down",
             log_safe(request.remote_address).c_str());
  }
}

void AuthEndpoints::version(ApiReply reply) {
  reply.send(api_reply(kHeaderBlock200, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }"));
}

void AuthEndpoints::reply_unauthorized(ApiReply& reply) {
  reply.send_message(401, "unauthorized");
}

void AuthEndpoints::reply_password_change_required(ApiReply& reply) {
  reply.send_message(403, "password change required");
}

std::string_view AuthEndpoints::bearer_token(const HttpRequest& request) {
  const std::string* header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header == nullptr || header->size() <= kScheme.size() ||
      !ascii_iequals(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return std::string_view(*header).substr(kScheme.size());
}

bool AuthEndpoints::identify(ApiReply& reply, const HttpRequest& request,
                             bool before_password_change, CallerLogin& caller) {
  const std::string_view token_text = bearer_token(request);
  if (!token_text.empty()) {
    // Guessing tokens slows down as guessing passwords does.
    const double wait = throttle_->wait_seconds(request.remote_address);
    if (wait > 0) {
      reply_throttled(reply, wait, "too many failed logins");
      return false;
    }
    const auto token = tokens_.find(token_text);
    const auto owner = token ? users_.user_role(token->user) : std::nullopt;
    if (!token || !owner) {
      if (throttle_->record_failure(request.remote_address, kTokenGuesses)) {
        log_line(LogLevel::warning, LogArea::api,
                 "Unknown API tokens from %s: further attempts are slowed down",
                 log_safe(request.remote_address).c_str());
      }
      reply_unauthorized(reply);
      return false;
    }
    const std::int64_t now = now_seconds();
    if (token->expires_at <= now) {
      reply.send_message(401, "token expired");
      return false;
    }
    tokens_.touch(*token, now, request.remote_address);
    caller.who = ApiCaller{token->user, lower_role(token->role, *owner), 0, token->id};
    return true;
  }
  LoginSession* session = sessions_.find(request);
  if (session == nullptr) {
    reply_unauthorized(reply);
    return false;
  }
  if (session->password_change_required && !before_password_change) {
    reply_password_change_required(reply);
    return false;
  }
  if (shared_ != nullptr && !shared_->trusted()) {
    reply.send_message(503, SharedSessions::kUnreachable);
    return false;
  }
  // With a shared store the session carries its role (a change ends the user's sessions).
  const auto role =
      shared_ != nullptr ? parse_role(session->role) : users_.user_role(session->user);
  if (shared_ != nullptr && role) shared_->used(*session);
  if (!role) {  // deleted while signed in
    sessions_.destroy(*session);
    reply_unauthorized(reply);
    return false;
  }
  caller.session = session;
  caller.who = ApiCaller{session->user, *role, session->id, 0};
  return true;
}

}  // namespace veltrane
