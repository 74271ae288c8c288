// User management endpoints: save, search, delete, and a user's role. Every one starts with the
// authorisation guard; search, delete and roles need an administrator (the role in the store at
// the time of the request), and others may save only their own name, to change their own
// password (from a login session: a password is never set with an API token). The built-in
// "admin" and the last administrator are neither deleted nor demoted. Deleting a user ends its
// sessions and revokes its tokens. Every change goes to the audit log.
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

class ApiTokenDb;
class AuditLog;
class LoginSessionTable;
class PasswordQueue;
class SharedSessions;
class UserDb;

class UserEndpoints {
 public:
  UserEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue,
                ApiTokenDb& tokens, AuditLog& audit);

  // The operator's names for this machine (setting http_host_names); before the server starts.
  void set_host_names(std::vector<std::string> names) { host_names_ = std::move(names); }

  void save(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void search(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  // POST user, role ("viewer", "operator" or "administrator").
  void set_role(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

  // With a shared store: the sessions a password change, a deletion or a role change ends are
  // ended on every hub (a role change too: the fleet's sessions carry their role).
  void share_sessions(SharedSessions* shared) { shared_ = shared; }

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  ApiTokenDb& tokens_;
  AuditLog& audit_;
  std::vector<std::string> host_names_;
  SharedSessions* shared_ = nullptr;
};

}  // namespace veltrane
