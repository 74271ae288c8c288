// Login, logout and version.
// Logins are throttled after repeated failures (LoginThrottle) and queued within bounds
// (PasswordQueue).
// Owned by HubApi; every method runs on the web thread (the password check itself on the worker).
#pragma once

#include <memory>

#include "api/route_table.h"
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
  // Ends the caller's login session, if it has one.
  void logout(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void version(ApiReply reply);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  std::unique_ptr<LoginThrottle> throttle_;
};

}  // namespace veltrane
