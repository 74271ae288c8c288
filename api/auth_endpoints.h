// Login, logout and version, and the authorisation guard the other endpoints start with. Owned
// by HubApi; every method runs on the web thread (the password check itself on the worker).
#pragma once

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class BackgroundWorker;
class LoginSessionTable;
class UserDb;
struct LoginSession;

class AuthEndpoints {
 public:
  AuthEndpoints(UserDb& users, LoginSessionTable& sessions, BackgroundWorker& password_worker);

  void login(ApiReply reply, const HttpRequest& request);
  void logout(ApiReply reply, const HttpRequest& request);
  void version(ApiReply reply);

  // The request's login session, or nullptr after the unauthorized reply.
  LoginSession* authorise(ApiReply& reply, const HttpRequest& request);
  static void reply_unauthorized(ApiReply& reply);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  BackgroundWorker& password_worker_;
};

}  // namespace veltrane
