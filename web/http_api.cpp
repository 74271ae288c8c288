// HttpApi: construction, opening the store, login, logout, version, the unauthorized reply and
// the authorisation guard.
#include "web/http_api.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "users/first_admin_digest.h"
#include "users/password_hash.h"
#include "users/user_db.h"
#include "web/background_worker.h"
#include "web/cookie.h"
#include "web/form_vars.h"
#include "web/session_table.h"

namespace {
// About five seconds of password checks waiting at a few tens of milliseconds each.
constexpr std::size_t kMaxQueuedLogins = 128;
}  // namespace

HttpApi::HttpApi()
    : sessions(std::make_unique<SessionTable>()),
      password_worker(std::make_unique<BackgroundWorker>()) {}

HttpApi::~HttpApi() {
  stop();
}

void HttpApi::stop() {
  password_worker->stop();
}

bool HttpApi::open(std::string_view, std::string_view) {
  const FirstAdminDigest digest = first_admin_digest(std::getenv("VELTRANE_FIRST_ADMIN_DIGEST"));
  if (!digest.valid) {
    std::printf(
        "%s must be 32 lowercase hexadecimal digits (the MD5 digest of the first "
        "administrator's password); start-up stopped.\n",
        digest.source);
    std::fflush(stdout);
    return false;
  }
  user_db = std::make_unique<UserDb>();
  if (user_db->open("data.db", digest.value)) return true;
  std::printf("%s%s%s\n", " open database ", "data.db", "failed.");
  std::fflush(stdout);
  return false;
}

void HttpApi::login(ApiReply reply, const HttpRequest& request) {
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
  if (password_worker->queued() >= kMaxQueuedLogins) {
    return reply.send_message(400, "user login failed.");
  }
  // The row is read here on the web thread; only the slow check runs on the worker, and the
  // session is chosen back on the web thread once the check is done.
  auto stored = user_db->stored_password(user);
  run_off_web_thread(
      *password_worker, std::move(reply),
      [stored, password = std::string(pwd)] {
        if (stored) return check_password(*stored, password);
        check_password_of_missing_user(password);
        return PasswordCheck{};
      },
      [this, stored, name = std::string(user), cookie_session](ApiReply answer,
                                                               PasswordCheck check) {
        // The row may have changed while the check ran: then the check no longer counts.
        if (!check.matches || user_db->stored_password(name) != stored) {
          return answer.send_message(400, "user login failed.");
        }
        if (!check.new_hash.empty()) user_db->replace_password(name, *stored, check.new_hash);
        // Same user: keep the session. Another user's session is never inherited.
        Session* session = sessions->find_id(cookie_session);
        if (session != nullptr && session->user != name) {
          sessions->destroy(*session);
          session = nullptr;
        }
        if (session == nullptr) session = &sessions->create(name);
        answer.send(api_reply(cookie_header_block(session->id), "{ \"message\": \"ok\" }"));
      });
}

void HttpApi::logout(ApiReply reply, const HttpRequest& request) {
  if (Session* session = sessions->find(request)) sessions->destroy(*session);
  reply.send_message(200, "ok");
}

void HttpApi::version(ApiReply reply) {
  reply.send(api_reply(kHeaderBlock200, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }"));
}

void HttpApi::reply_unauthorized(ApiReply& reply) {
  reply.send_message(401, "unauthorized");
}

Session* HttpApi::authorise(ApiReply& reply, const HttpRequest& request) {
  Session* session = sessions->find(request);
  if (session == nullptr) reply_unauthorized(reply);
  return session;
}
