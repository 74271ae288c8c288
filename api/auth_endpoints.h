// Login, logout and version, and the authorisation guard the other endpoints start with. Logins
// are throttled after repeated failures (LoginThrottle) and queued within bounds (PasswordQueue).
// The guard takes a login session's cookie or an API token ("Authorization: Bearer <token>"):
// a request that carries a Bearer token is judged by the token alone, its cookie unread, and
// unknown tokens count as failed logins of their address. Sign-ins (also failed ones) and
// sign-outs go to the audit log.
// Owned by HubApi; every method runs on the web thread (the password check itself on the worker).
#pragma once

#include <memory>
#include <string_view>

#include "api/api_caller.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class ApiTokenDb;
class AuditLog;
class LoginSessionTable;
class LoginThrottle;
class PasswordQueue;
class UserDb;
struct LoginSession;

class AuthEndpoints {
 public:
  AuthEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue,
                ApiTokenDb& tokens, AuditLog& audit);
  ~AuthEndpoints();

  void login(ApiReply reply, const HttpRequest& request);
  void logout(ApiReply reply, const HttpRequest& request);
  void version(ApiReply reply);

  // The request's caller when it has at least the role minimum; nullptr after the reply that
  // says why not: 401 "unauthorized" (no session, an unknown or revoked token), 401 "token
  // expired", 429 (an address guessing tokens), 403 "password change required" (a session that
  // must first change its password), 403 "forbidden" (a lower role). The caller stays valid until
  // the next request is authorised: copy what a later step needs.
  const ApiCaller* authorise(ApiReply& reply, const HttpRequest& request,
                             Role minimum = Role::viewer);
  const ApiCaller* authorise_administrator(ApiReply& reply, const HttpRequest& request) {
    return authorise(reply, request, Role::administrator);
  }
  // The Bearer token of the request's Authorization header, or empty.
  static std::string_view bearer_token(const HttpRequest& request);
  // The same, but a session that must change its password passes: for the password change.
  LoginSession* authorise_password_change(ApiReply& reply, const HttpRequest& request);
  // The request's login session without any reply; nullptr when none.
  LoginSession* session_of(const HttpRequest& request);
  static void reply_password_change_required(ApiReply& reply);
  static void reply_unauthorized(ApiReply& reply);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  ApiTokenDb& tokens_;
  AuditLog& audit_;
  std::unique_ptr<LoginThrottle> throttle_;
  ApiCaller caller_;  // the last request's, see authorise
};

}  // namespace veltrane
