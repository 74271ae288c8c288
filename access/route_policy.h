// A route's policy: who may call it, whether it changes state, how a request from another site
// is treated, which door guards it, and how it treats a login. Each row of the route table
// (api/route_table.cpp) holds one; RouteGuard checks it before the row's handler runs.
//
// Constant values; read on the web thread.
#pragma once

#include <cstdint>

namespace veltrane {

struct LoginSession;

// The least a caller must be, in rising order: each includes the ones before it.
enum class Caller : std::uint8_t {
  anyone,         // no login needed
  signed_in,      // a login session (401 "unauthorized" without one)
  administrator,  // an administrator's session (403 "forbidden" for others)
};

// A request whose Origin (or Referer) names another site.
enum class CrossOrigin : std::uint8_t {
  allowed,
  refused,             // 403 "cross-origin request refused"
  refused_with_login,  // refused only when it carries a login (a browser's WebSocket)
};

// The credential a route checks besides the login, for callers that cannot log in.
enum class Door : std::uint8_t {
  none,
  stream_event_caller,  // the media servers' callbacks: stream_events_allow, stream_events_token
  scrape_token,         // a scraper's "Authorization: Bearer <metrics_token>"
};

struct RoutePolicy {
  Caller caller = Caller::anyone;
  // Changes something (an account, a key, a stream, a session, a message): a page on another
  // site must never call it, so its cross_origin is never allowed.
  bool changes_state = false;
  CrossOrigin cross_origin = CrossOrigin::refused;
  Door door = Door::none;
  // For Caller::anyone: the handler is given the login session when the request has one.
  bool reads_login = false;
  // A session signed in with the build's default password may call it (the password change);
  // elsewhere such a session gets 403 "password change required", or counts as none.
  bool before_password_change = false;
};

// What the guard learnt about the caller, for the handler.
struct CallerLogin {
  LoginSession* session = nullptr;  // the login session, when the route looks at it
  bool administrator = false;
};

}  // namespace veltrane
