// Login, logout, version and the authorisation guard.
#include "api/auth_endpoints.h"

#include <string>

#include "api/login_session_table.h"
#include "api/off_web_thread.h"
#include "common/background_worker.h"
#include "users/password_hash.h"
#include "users/user_db.h"
#include "web/cookie.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {
// About five seconds of password checks waiting at a few tens of milliseconds each.
constexpr std::size_t kMaxQueuedLogins = 128;
}  // namespace

AuthEndpoints::AuthEndpoints(UserDb& users, LoginSessionTable& sessions,
                             BackgroundWorker& password_worker)
    : users_(users), sessions_(sessions), password_worker_(password_worker) {}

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

  // A flood of logins is refused rather than queued for ever.
  if (password_worker_.queued() >= kMaxQueuedLogins) {
    return reply.send_message(400, "user login failed.");
  }
  // The row is read here on the web thread; only the slow check runs on the worker, and the
  // session is chosen back on the web thread once the check is done.
  auto stored = users_.stored_password(user);
  run_off_web_thread(
      password_worker_, std::move(reply),
      [stored, password = std::string(pwd)] {
        if (stored) return check_password(*stored, password);
        check_password_of_missing_user(password);
        return PasswordCheck{};
      },
      [this, stored, name = std::string(user), cookie_session](ApiReply answer,
                                                               PasswordCheck check) {
        // The row may have changed while the check ran: then the check no longer counts.
        if (!check.matches || users_.stored_password(name) != stored) {
          return answer.send_message(400, "user login failed.");
        }
        if (!check.new_hash.empty()) users_.replace_password(name, *stored, check.new_hash);
        // Same user: keep the session. Another user's session is never inherited.
        LoginSession* session = sessions_.find_id(cookie_session);
        if (session != nullptr && session->user != name) {
          sessions_.destroy(*session);
          session = nullptr;
        }
        if (session == nullptr) session = &sessions_.create(name);
        answer.send(api_reply(cookie_header_block(session->id), "{ \"message\": \"ok\" }"));
      });
}

void AuthEndpoints::logout(ApiReply reply, const HttpRequest& request) {
  if (LoginSession* session = sessions_.find(request)) sessions_.destroy(*session);
  reply.send_message(200, "ok");
}

void AuthEndpoints::version(ApiReply reply) {
  reply.send(api_reply(kHeaderBlock200, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }"));
}

void AuthEndpoints::reply_unauthorized(ApiReply& reply) {
  reply.send_message(401, "unauthorized");
}

LoginSession* AuthEndpoints::authorise(ApiReply& reply, const HttpRequest& request) {
  LoginSession* session = sessions_.find(request);
  if (session == nullptr) reply_unauthorized(reply);
  return session;
}

}  // namespace veltrane
