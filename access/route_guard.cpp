// The route policy, checked once for every request.
#include "access/route_guard.h"

#include <utility>

#include "access/login_session_table.h"
#include "access/request_origin.h"
#include "access/stream_event_guard.h"

namespace veltrane {

namespace {

// A complete status line and header block, sent as is, so the scraper receives WWW-Authenticate
// naming the Bearer scheme and the connection closes after the chunked body.
constexpr std::string_view kScrapeUnauthorizedHeader =
    "HTTP/1.1 401 Unauthorized\r\ncontent-type:text/plain; charset=utf-8\r\n"
    "WWW-Authenticate: Bearer realm=\"metrics\"\r\nTransfer-Encoding: chunked\r\n"
    "Connection:close\r\n\r\n";

}  // namespace

void reply_unauthorized(ApiReply& reply) {
  reply.send_message(401, "unauthorized");
}

void reply_password_change_required(ApiReply& reply) {
  reply.send_message(403, "password change required");
}

void reply_forbidden(ApiReply& reply) {
  reply.send_message(403, "forbidden");
}

RouteGuard::RouteGuard(LoginSessionTable& sessions, RoleOf role_of,
                       const StreamEventGuard* stream_callers, ScrapeToken scrape_token)
    : sessions_(sessions),
      role_of_(std::move(role_of)),
      stream_callers_(stream_callers),
      scrape_token_(std::move(scrape_token)) {}

bool RouteGuard::admit(const RoutePolicy& route, const HttpRequest& request, ApiReply& reply,
                       CallerLogin& caller) const {
  // Cleared first, so a refused request leaves no session or administrator flag behind from an
  // earlier use of caller.
  caller = {};
  // Runs before the door and the login, so a refused cross-site request never looks up a session
  // and never refreshes its last_used.
  if (route.cross_origin == CrossOrigin::refused && is_cross_origin(request)) {
    reply.send_message(403, "cross-origin request refused");
    return false;
  }
  switch (route.door) {
    case Door::none:
      break;
    case Door::stream_event_caller:
      // A null guard admits every caller.
      if (stream_callers_ != nullptr && !stream_callers_->admits(request)) {
        reply.send_message(403, "caller not allowed");
        return false;
      }
      break;
    case Door::scrape_token:
      // With no token check configured, every scrape request is refused.
      if (!scrape_token_ || !scrape_token_(request)) {
        // A scraper is told which scheme to use.
        reply.send(api_reply(kScrapeUnauthorizedHeader, "unauthorized\n"));
        return false;
      }
      break;
  }
  if (route.caller != Caller::anyone) {
    // find marks the session used, so even a request refused below keeps the session from idling
    // out.
    LoginSession* session = sessions_.find(request);
    if (session == nullptr) {
      reply_unauthorized(reply);
      return false;
    }
    if (session->password_change_required && !route.before_password_change) {
      reply_password_change_required(reply);
      return false;
    }
    // Without a role_of_ callback every session counts as signed_in, so administrator routes
    // refuse everyone.
    const Caller role = role_of_ ? role_of_(session->user) : Caller::signed_in;
    // Relies on the declared order of Caller: anyone < signed_in < administrator.
    if (role < route.caller) {
      reply_forbidden(reply);
      return false;
    }
    caller.session = session;
    caller.administrator = role >= Caller::administrator;
  } else if (route.reads_login) {
    LoginSession* session = sessions_.find(request);
    // Signed in with the default password: no login for anything but the password change.
    if (session != nullptr && session->password_change_required && !route.before_password_change)
      session = nullptr;
    caller.session = session;
  }
  // Checked only once the login is known, so a cross-site request without a session passes. So
  // does one whose default-password session was just set aside.
  if (route.cross_origin == CrossOrigin::refused_with_login && caller.session != nullptr &&
      is_cross_origin(request)) {
    reply.send_message(403, "cross-origin request refused");
    return false;
  }
  return true;
}

}  // namespace veltrane
