// The route table: every path this hub answers besides its static files, one row per route with
// everything that route is: its path, who may call it, whether it changes state, how a request
// from another site is treated, which door guards it (the stream-event callers' guard, the
// scrape token) and its handler. A path without a row does not exist: it goes to the static file
// server. Paths match byte for byte against the request path (method and headers play no part).
//
// RouteGuard (api/route_guard.h) checks a row's policy before its handler runs; handlers check
// only what depends on the request's data (whose password, which key).
//
// The table is constant; the handlers run on the web thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "web/api_reply.h"
#include "web/http_request.h"
#include "web/request_handler.h"

namespace veltrane {

class AuthEndpoints;
class ClientEndpoints;
class ConsoleEndpoints;
class FleetEndpoints;
class MetricsEndpoint;
class MqttWebSocketEndpoint;
class StreamEvents;
class StreamKeyEndpoints;
class UserEndpoints;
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

// What the guard learnt about the caller, for the handler.
struct CallerLogin {
  LoginSession* session = nullptr;  // the login session, when the row looks at it
  bool administrator = false;
};

// The endpoint groups the handlers call; HubApi owns them.
struct RouteTargets {
  AuthEndpoints& auth;
  UserEndpoints& users;
  StreamEvents& stream_events;
  ConsoleEndpoints& console;
  MetricsEndpoint& metrics;
  ClientEndpoints& clients;
  FleetEndpoints& fleet;
  StreamKeyEndpoints& stream_keys;
  MqttWebSocketEndpoint& websocket;
};

using RouteHandler = void (*)(RouteTargets& to, ApiReply reply, const HttpRequest& request,
                              const CallerLogin& caller);
using UpgradeHandler = void (*)(RouteTargets& to, const HttpRequest& request,
                                RequestHandler::TakeConnection take, ApiReply reply,
                                const CallerLogin& caller);

struct Route {
  std::string_view path;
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
  RouteHandler handle = nullptr;
  // A WebSocket upgrade request for this path; without one an upgrade is an ordinary request.
  UpgradeHandler upgrade = nullptr;
};

// Every row, in the order they are tried.
std::span<const Route> route_table();

// The row whose path equals path exactly, or nullptr for the static file server.
const Route* find_route(std::string_view path);

}  // namespace veltrane
