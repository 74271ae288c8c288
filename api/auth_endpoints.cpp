// Login, logout, version and the replies of the login checks.
#include "api/auth_endpoints.h"

#include <string>

#include <cmath>

#include "access/login_session_table.h"
#include "common/login_throttle.h"
#include "access/password_queue.h"
#include "common/log.h"
#include "users/first_admin_digest.h"
#include "users/password_hash.h"
#include "users/user_db.h"
#include "web/cookie.h"
#include "web/form_vars.h"

namespace veltrane {

AuthEndpoints::AuthEndpoints(UserDb& users, LoginSessionTable& sessions,
                             PasswordQueue& password_queue)
    : users_(users),
      sessions_(sessions),
      password_queue_(password_queue),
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
  if (wait > 0) {
    const int seconds = static_cast<int>(std::ceil(wait));
    return reply.send(api_reply(retry_after_header_block(429, seconds),
                                "{ \"message\": \"too many failed logins\" }"));
  }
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
          return answer.send_message(400, "user login failed.");
        }
        throttle_->record_success(address, name);
        if (!check.new_hash.empty()) users_.replace_password(name, *stored, check.new_hash);
        // Same user: keep the session. Another user's session is never inherited.
        LoginSession* session = sessions_.find_id(cookie_session);
        if (session != nullptr && session->user != name) {
          sessions_.destroy(*session);
          session = nullptr;
        }
        if (session == nullptr) session = &sessions_.create(name);
        session->password_change_required = default_password;
        answer.send(api_reply(cookie_header_block(session->id, secure), "{ \"message\": \"ok\" }"));
      });
}

void AuthEndpoints::logout(ApiReply reply, const HttpRequest&, const CallerLogin& caller) {
  if (caller.session != nullptr) sessions_.destroy(*caller.session);
  reply.send_message(200, "ok");
}

void AuthEndpoints::version(ApiReply reply) {
  reply.send(api_reply(kHeaderBlock200, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }"));
}

}  // namespace veltrane
