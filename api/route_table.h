// The route table: every path this hub answers besides its static files, one row per route with
// everything that route is: its path, who may call it (the least role: viewer, operator,
// administrator; or anyone), whether an API token may stand for a login, whether it changes
// state, how a request from another site is treated, which door guards it (the stream-event
// callers' guard, the scrape token), whether it is a stream event and its handler. The stream
// events' rows are made from the stream-event table (streams/stream_event_table.h), one per event.
// A path without a row does not exist: it goes to the static file server. Paths match byte for
// byte against the request path (method and headers play no part).
//
// RouteGuard (api/route_guard.h) checks a row's policy before its handler runs; handlers check
// only what depends on the request's data (whose password, which key).
//
// The table is constant; the handlers run on the web thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "access/route_policy.h"
#include "api/api_caller.h"
#include "web/api_reply.h"
#include "web/http_request.h"
#include "web/request_handler.h"

namespace veltrane {

class AuditEndpoints;
class AuthEndpoints;
class ClientEndpoints;
class ConsoleEndpoints;
class FleetEndpoints;
class HubMonitor;
class HubViews;
class MetricsEndpoint;
class MqttLoginEndpoints;
class MqttWebSocketEndpoint;
class StreamEvents;
class StreamKeyEndpoints;
class TokenEndpoints;
class UserEndpoints;
struct LoginSession;
struct StreamEventEndpoint;

// The Caller that a role satisfies.
constexpr Caller caller_of(Role role) {
  return static_cast<Caller>(static_cast<std::uint8_t>(role) + 1);
}

// What the guard learnt about the caller, for the handler.
struct CallerLogin {
  LoginSession* session = nullptr;  // the login session, when the row looks at it (not a token)
  bool administrator = false;
  ApiCaller who;  // who calls, on rows above Caller::anyone
};

// The endpoint groups the handlers call; HubApi owns them.
struct RouteTargets {
  AuthEndpoints& auth;
  TokenEndpoints& tokens;
  AuditEndpoints& audit;
  UserEndpoints& users;
  StreamEvents& stream_events;
  ConsoleEndpoints& console;
  MetricsEndpoint& metrics;
  ClientEndpoints& clients;
  FleetEndpoints& fleet;
  StreamKeyEndpoints& stream_keys;
  MqttWebSocketEndpoint& websocket;
  MqttLoginEndpoints& mqtt_logins;
  HubMonitor& monitor;
  HubViews& hub_views;
};

struct Route;
using RouteHandler = void (*)(const Route& route, RouteTargets& to, ApiReply reply,
                              const HttpRequest& request, const CallerLogin& caller);
using UpgradeHandler = void (*)(RouteTargets& to, const HttpRequest& request,
                                RequestHandler::TakeConnection take, ApiReply reply,
                                const CallerLogin& caller);

struct Route {
  std::string_view path;
  RoutePolicy policy;
  // A stream event's row (streams/stream_event_table.h): the route is made from it.
  const StreamEventEndpoint* stream_event = nullptr;
  RouteHandler handle = nullptr;
  // A WebSocket upgrade request for this path; without one an upgrade is an ordinary request.
  UpgradeHandler upgrade = nullptr;
};

// Every row, in the order they are tried.
std::span<const Route> route_table();

// The row whose path equals path exactly, or nullptr for the static file server.
const Route* find_route(std::string_view path);

}  // namespace veltrane
