// RouteGuard: the one place where a route's policy is checked, before any handler runs, in this
// order: a request from another site (its row's cross_origin), the door (the stream-event
// callers' guard, the scrape token), the login (401 "unauthorized" without one; a session signed
// in with the build's default password gets 403 "password change required" except where its
// row allows it) and the role (403 "forbidden" below the row's caller). Handlers receive what it
// learnt as a CallerLogin.
//
// Built by HubApi once the store is open; runs on the web thread.
#pragma once

#include <functional>
#include <string_view>

#include "access/route_policy.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class LoginSessionTable;
class StreamEventGuard;

class RouteGuard {
 public:
  // The most a signed-in user is (Caller::signed_in or Caller::administrator).
  using RoleOf = std::function<Caller(std::string_view user)>;
  // True when the request carries the scrape token.
  using ScrapeToken = std::function<bool(const HttpRequest& request)>;

  RouteGuard(LoginSessionTable& sessions, RoleOf role_of, const StreamEventGuard* stream_callers,
             ScrapeToken scrape_token);

  // True, with caller filled in, when the request may reach the handler of a route with this
  // policy; otherwise the refusal has gone out through reply.
  bool admit(const RoutePolicy& route, const HttpRequest& request, ApiReply& reply,
             CallerLogin& caller) const;

 private:
  LoginSessionTable& sessions_;
  RoleOf role_of_;
  const StreamEventGuard* stream_callers_;  // nullptr: every caller may post stream events
  ScrapeToken scrape_token_;
};

// The refusals, also for handlers that refuse for the same reasons later (a session that ended
// while its password was hashed).
void reply_unauthorized(ApiReply& reply);
void reply_password_change_required(ApiReply& reply);
void reply_forbidden(ApiReply& reply);

}  // namespace veltrane
