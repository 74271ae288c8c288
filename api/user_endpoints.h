// User management endpoints: save, search, delete. Every one starts with the authorisation
// guard; search and delete then need an administrator (status 1 in the store at the time of the
// request), and an ordinary user may save only their own name, to change their own password.
// Owned by HubApi; runs on the web thread (hashing on the password worker).
#pragma once

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuthEndpoints;
class LoginSessionTable;
class PasswordQueue;
class UserDb;

class UserEndpoints {
 public:
  UserEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue,
                AuthEndpoints& auth);

  void save(ApiReply reply, const HttpRequest& request);
  void search(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  AuthEndpoints& auth_;
};

}  // namespace veltrane
