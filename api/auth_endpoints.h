// Login, logout and version, and who calls (RouteGuard checks the rest of a route's policy).
// Logins are throttled after repeated failures (LoginThrottle) and queued within bounds
// (PasswordQueue). A caller proves who it is by a login session's cookie or by an API token
// ("Authorization: Bearer <token>"): a request that carries a Bearer token is judged by the token
// alone, its cookie unread, and unknown tokens count as failed logins of their address. Sign-ins
// (also failed ones) and sign-outs go to the audit log.
// Owned by HubApi; every method runs on the web thread (the password check itself on the worker).
#pragma once

#include <memory>
#include <string_view>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class ApiTokenDb;
class AuditLog;
class LoginSessionTable;
class LoginThrottle;
class PasswordQueue;
class SharedSessions;
class UserDb;
struct LoginSession;

class AuthEndpoints {
 public:
  AuthEndpoints(UserDb& users, LoginSessionTable& sessions, PasswordQueue& password_queue,
                ApiTokenDb& tokens, AuditLog& audit);
  ~AuthEndpoints();

  void login(ApiReply reply, const HttpRequest& request);
  // Ends the caller's login session, if it has one.
  void logout(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void version(ApiReply reply);
  // With a shared store: sessions are written there at login and ended there at logout, and a
  // session is honoured only while the store's sessions are known to be current (503 "the shared
  // store cannot be reached" otherwise), with the role it was given at login.
  void share_sessions(SharedSessions* shared) { shared_ = shared; }
  // Cookies of sessions the shared store does not know count as guesses of their address, as
  // unknown tokens do: once the address is throttled, the reply is 429 before any look in the
  // store. False after that reply.
  bool may_look_up_session(ApiReply& reply, const HttpRequest& request);
  void unknown_session(const HttpRequest& request);

  // Fills caller with who the request comes from; false after the reply that says why not: 401
  // "unauthorized" (no session, an unknown or revoked token, a deleted user), 401 "token
  // expired", 429 (an address guessing tokens), 403 "password change required" (a session that
  // must first change its password, unless before_password_change), 503 with a shared store
  // that cannot be reached.
  bool identify(ApiReply& reply, const HttpRequest& request, bool before_password_change,
                CallerLogin& caller);
  // The Bearer token of the request's Authorization header, or empty.
  static std::string_view bearer_token(const HttpRequest& request);
  static void reply_password_change_required(ApiReply& reply);
  static void reply_unauthorized(ApiReply& reply);

 private:
  UserDb& users_;
  LoginSessionTable& sessions_;
  PasswordQueue& password_queue_;
  ApiTokenDb& tokens_;
  AuditLog& audit_;
  std::unique_ptr<LoginThrottle> throttle_;
  SharedSessions* shared_ = nullptr;
};

}  // namespace veltrane
