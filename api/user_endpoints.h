// User management endpoints: save, search, delete. Their routes need a login, search and delete
// an administrator (status 1 in the store at the time of the request; RouteGuard checks both),
// and an ordinary user may save only their own name, to change their own password.
// While a session still runs on the default password, its change is taken only from a request
// whose Host names this machine (host_names_this_machine): a page reached through a rebound
// foreign name cannot take the account.
// Owned by HubApi; runs on the web thread (hashing on the password worker).
#pragma once

#include <string>
#include <vector>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class LoginSessionTable;
class PasswordQueue;
class UserDb;

class UserEndpoints {
 public:
  UserEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue);

  // The operator's names for this machine (setting http_host_names); before the server starts.
  void set_host_names(std::vector<std::string> names) { host_names_ = std::move(names); }

  void save(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void search(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  std::vector<std::string> host_names_;
};

}  // namespace veltrane
