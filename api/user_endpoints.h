// User management endpoints: save, search, delete. Every one starts with the authorisation
// guard; search and delete then need an administrator (status 1 in the store at the time of the
// request), and an ordinary user may save only their own name, to change their own password.
// While a session still runs on the default password, its change is taken only from a request
// whose Host names this machine (host_names_this_machine): a page reached through a rebound
// foreign name cannot take the account.
// Owned by HubApi; runs on the web thread (hashing on the password worker).
#pragma once

#include <string>
#include <vector>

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

  // The operator's names for this machine (setting http_host_names); before the server starts.
  void set_host_names(std::vector<std::string> names) { host_names_ = std::move(names); }

  void save(ApiReply reply, const HttpRequest& request);
  void search(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  AuthEndpoints& auth_;
  std::vector<std::string> host_names_;
};

}  // namespace veltrane
