// RouteGuard: the one place where a route's policy is checked, before any handler runs, in this
// order: a request from another site (its row's cross_origin; a request with an API token on a
// row that takes one is exempt: no page on another site can send that header, it would need a
// preflight this server never grants), the door (the stream-event callers' guard, the scrape
// token), the login or token (AuthEndpoints::identify: 401 "unauthorized" without one; a session
// signed in with the build's default password gets 403 "password change required" except where
// its row allows it; 403 "sign in to do this" for a token where the row takes none) and the role
// (403 "forbidden" below the row's caller). Handlers receive what it learnt as a CallerLogin.
//
// Built by HubApi once the store is open; runs on the web thread.
#pragma once

#include <functional>
#include <string_view>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuthEndpoints;
class LoginSessionTable;
class StreamEventGuard;

class RouteGuard {
 public:
  // True when the request carries the scrape token.
  using ScrapeToken = std::function<bool(const HttpRequest& request)>;

  // auth: who calls (nullptr only where no row needs a login: every such request gets 401).
  RouteGuard(LoginSessionTable& sessions, AuthEndpoints* auth,
             const StreamEventGuard* stream_callers, ScrapeToken scrape_token);

  // True, with caller filled in, when the request may reach the route's handler; otherwise the
  // refusal has gone out through reply.
  bool admit(const RoutePolicy& route, const HttpRequest& request, ApiReply& reply,
             CallerLogin& caller) const;

 private:
  LoginSessionTable& sessions_;
  AuthEndpoints* auth_;
  const StreamEventGuard* stream_callers_;  // nullptr: every caller may post stream events
  ScrapeToken scrape_token_;
};

}  // namespace veltrane
