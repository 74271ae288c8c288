// Login, logout and version, and the authorisation guard the other endpoints start with. Logins
// are throttled after repeated failures (LoginThrottle) and queued within bounds (PasswordQueue).
// Owned by HubApi; every method runs on the web thread (the password check itself on the worker).
#pragma once

#include <memory>

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class LoginSessionTable;
class LoginThrottle;
class PasswordQueue;
class UserDb;
struct LoginSession;

class AuthEndpoints {
 public:
  AuthEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue);
  ~AuthEndpoints();

  void login(ApiReply reply, const HttpRequest& request);
  void logout(ApiReply reply, const HttpRequest& request);
  void version(ApiReply reply);

  // The request's login session, or nullptr after the unauthorized reply (no session) or the
  // 403 "password change required" reply (a session that must first change its password).
  LoginSession* authorise(ApiReply& reply, const HttpRequest& request);
  // The same for an administrator only: nullptr after the 403 "forbidden" reply for others.
  LoginSession* authorise_administrator(ApiReply& reply, const HttpRequest& request);
  // The same, but a session that must change its password passes: for the password change.
  LoginSession* authorise_password_change(ApiReply& reply, const HttpRequest& request);
  static void reply_password_change_required(ApiReply& reply);
  static void reply_unauthorized(ApiReply& reply);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  std::unique_ptr<LoginThrottle> throttle_;
};

}  // namespace veltrane
