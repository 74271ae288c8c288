// The route policy, checked once for every request.
#include "api/route_guard.h"

#include <utility>

#include "api/auth_endpoints.h"
#include "access/login_session_table.h"
#include "api/metrics_endpoint.h"
#include "access/request_origin.h"
#include "access/stream_event_guard.h"

namespace veltrane {

RouteGuard::RouteGuard(LoginSessionTable& sessions, AuthEndpoints* auth,
                       const StreamEventGuard* stream_callers, ScrapeToken scrape_token)
    : sessions_(sessions),
      auth_(auth),
      stream_callers_(stream_callers),
      scrape_token_(std::move(scrape_token)) {}

// Checks run in a fixed order (cross-site, then door, then login and role, then cross-site with a
// login), and the first refusal ends the call with its reply already sent.
bool RouteGuard::admit(const RoutePolicy& route, const HttpRequest& request, ApiReply& reply,
                       CallerLogin& caller) const {
  // Clears whatever a previous request left in caller, so an "anyone" row, or a refusal, never
  // hands a handler stale login fields.
  caller = {};
  // Only a non-empty bearer token counts, and only on a row that needs a login and takes tokens; a
  // token sent to an "anyone" row exempts nothing.
  const bool with_token = route.caller != Caller::anyone && route.takes_token &&
                          !AuthEndpoints::bearer_token(request).empty();
  if (route.cross_origin == CrossOrigin::refused && !with_token && is_cross_origin(request)) {
    reply.send_message(403, "cross-origin request refused");
    return false;
  }
  switch (route.door) {
    case Door::none:
      break;
    case Door::stream_event_caller:
      // With no stream-event callers' guard every caller passes this door.
      if (stream_callers_ != nullptr && !stream_callers_->admits(request)) {
        reply.send_message(403, "caller not allowed");
        return false;
      }
      break;
    case Door::scrape_token:
      // An empty scrape-token function refuses every scrape, answered with the metrics endpoint's
      // own unauthorized reply.
      if (!scrape_token_ || !scrape_token_(request)) {
        MetricsEndpoint::reply_unauthorized(reply);
        return false;
      }
      break;
  }
  if (route.caller != Caller::anyone) {
    // Checked before identify, so a token on a row that takes none is refused even when it is
    // valid.
    if (!route.takes_token && !AuthEndpoints::bearer_token(request).empty()) {
      reply.send_message(403, "sign in to do this");
      return false;
    }
    if (auth_ == nullptr) {
      AuthEndpoints::reply_unauthorized(reply);
      return false;
    }
    // On failure identify has already sent its reply (401 or 403), so nothing more is sent here.
    if (!auth_->identify(reply, request, route.before_password_change, caller)) return false;
    const Caller role = caller_of(caller.who.role);
    // Roles are compared by their order in Caller, so a higher role passes every row a lower one
    // passes.
    if (role < route.caller) {
      reply.send_message(403, "forbidden");
      return false;
    }
    caller.administrator = role >= Caller::administrator;
  } else if (route.reads_login) {
    LoginSession* session = sessions_.find(request);
    // Signed in with the default password: no login for anything but the password change.
    if (session != nullptr && session->password_change_required && !route.before_password_change)
      session = nullptr;
    caller.session = session;
  }
  // Applies only when a session was found, so a cross-site request without a login still reaches a
  // refused_with_login row such as /mqtt.
  if (route.cross_origin == CrossOrigin::refused_with_login && caller.session != nullptr &&
      is_cross_origin(request)) {
    reply.send_message(403, "cross-origin request refused");
    return false;
  }
  return true;
}

}  // namespace veltrane
