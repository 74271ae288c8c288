// The route table's rows.
#include "api/route_table.h"

#include <array>

#include "api/auth_endpoints.h"
#include "api/client_endpoints.h"
#include "api/console_endpoints.h"
#include "api/fleet_endpoints.h"
#include "api/metrics_endpoint.h"
#include "api/mqtt_websocket_endpoint.h"
#include "api/stream_events.h"
#include "api/stream_key_endpoints.h"
#include "api/user_endpoints.h"

namespace veltrane {

namespace {

// Handlers that call to.group.method(reply, request), and (..._WITH_LOGIN) with the caller too.
#define VELTRANE_ROUTE_TO(group, method)                                                 \
  [](RouteTargets& to, ApiReply reply, const HttpRequest& request, const CallerLogin&) { \
    to.group.method(std::move(reply), request);                                          \
  }
#define VELTRANE_ROUTE_WITH_LOGIN(group, method)                                                \
  [](RouteTargets& to, ApiReply reply, const HttpRequest& request, const CallerLogin& caller) { \
    to.group.method(std::move(reply), request, caller);                                         \
  }

constexpr Caller anyone = Caller::anyone;
constexpr Caller signed_in = Caller::signed_in;
constexpr Caller administrator = Caller::administrator;

// In the order they are tried (the order they were added; the paths are distinct).
constexpr std::array kRoutes = {
    Route{.path = "/api/login",
          .caller = anyone,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_TO(auth, login)},
    Route{.path = "/api/logout",
          .caller = anyone,
          .changes_state = true,
          .reads_login = true,
          .before_password_change = true,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(auth, logout)},
    Route{.path = "/api/user_save",
          .caller = signed_in,  // others than oneself: administrators (the handler's check)
          .changes_state = true,
          .before_password_change = true,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(users, save)},
    Route{.path = "/api/user_search",
          .caller = administrator,
          .cross_origin = CrossOrigin::allowed,
          .handle = VELTRANE_ROUTE_TO(users, search)},
    Route{.path = "/api/user_delete",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_TO(users, remove)},
    Route{.path = "/api/version",
          .caller = anyone,
          .cross_origin = CrossOrigin::allowed,
          .handle = [](RouteTargets& to, ApiReply reply, const HttpRequest&,
                       const CallerLogin&) { to.auth.version(std::move(reply)); }},
    Route{.path = "/api/rtmp/play",
          .caller = anyone,
          .changes_state = true,
          .door = Door::stream_event_caller,
          .handle = VELTRANE_ROUTE_TO(stream_events, play)},
    Route{.path = "/api/rtmp/done",
          .caller = anyone,
          .changes_state = true,
          .door = Door::stream_event_caller,
          .handle = VELTRANE_ROUTE_TO(stream_events, done)},
    Route{.path = "/api/rtmp/stop",
          .caller = anyone,
          .changes_state = true,
          .door = Door::stream_event_caller,
          .handle = VELTRANE_ROUTE_TO(stream_events, stop)},
    Route{.path = "/api/rtmp/notice",
          .caller = anyone,
          .changes_state = true,
          .door = Door::stream_event_caller,
          .handle = VELTRANE_ROUTE_TO(stream_events, notice)},
    Route{.path = "/api/stream_key_create",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_TO(stream_keys, create)},
    Route{.path = "/api/stream_key_list",
          .caller = administrator,
          .handle = VELTRANE_ROUTE_TO(stream_keys, list)},
    Route{.path = "/api/stream_key_update",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_TO(stream_keys, update)},
    Route{.path = "/api/stream_key_delete",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_TO(stream_keys, remove)},
    Route{.path = "/api/stream_decisions",
          .caller = administrator,
          .handle = VELTRANE_ROUTE_TO(stream_keys, decisions)},
    Route{.path = "/api/overview",
          .caller = signed_in,
          .handle = VELTRANE_ROUTE_TO(console, overview)},
    Route{
        .path = "/api/streams", .caller = signed_in, .handle = VELTRANE_ROUTE_TO(console, streams)},
    Route{.path = "/api/events", .caller = signed_in, .handle = VELTRANE_ROUTE_TO(console, events)},
    Route{.path = "/api/whoami",
          .caller = signed_in,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(console, whoami)},
    // Served only with metrics_token set (HubApi::handles).
    Route{.path = "/metrics",
          .caller = anyone,
          .door = Door::scrape_token,
          .handle = VELTRANE_ROUTE_TO(metrics, serve)},
    // MQTT over WebSocket: a client with a login cookie connects as that login, one without it
    // logs in to the broker as any MQTT client.
    Route{
        .path = "/mqtt",
        .caller = anyone,
        .changes_state = true,
        .cross_origin = CrossOrigin::refused_with_login,
        .reads_login = true,
        .handle = [](RouteTargets&, ApiReply reply, const HttpRequest&,
                     const CallerLogin&) { MqttWebSocketEndpoint::not_upgrade(std::move(reply)); },
        .upgrade =
            [](RouteTargets& to, const HttpRequest& request, RequestHandler::TakeConnection take,
               ApiReply reply, const CallerLogin& caller) {
              to.websocket.upgrade(request, std::move(take), std::move(reply), caller.session);
            }},
    Route{.path = "/api/clients",
          .caller = signed_in,  // only administrators see the hub's own publisher
          .handle = VELTRANE_ROUTE_WITH_LOGIN(clients, list)},
    Route{.path = "/api/client_disconnect",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(clients, disconnect)},
    Route{.path = "/api/media_servers",
          .caller = signed_in,
          .handle = VELTRANE_ROUTE_TO(fleet, servers)},
    Route{.path = "/api/stream", .caller = signed_in, .handle = VELTRANE_ROUTE_TO(fleet, stream)},
    Route{.path = "/api/stream_drop",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(fleet, drop)},
    Route{.path = "/api/stream_key_cut",
          .caller = administrator,
          .changes_state = true,
          .handle = VELTRANE_ROUTE_WITH_LOGIN(fleet, cut_key)},
};

#undef VELTRANE_ROUTE_TO
#undef VELTRANE_ROUTE_WITH_LOGIN

// What the table promises of every row, checked when it is built.
constexpr bool rows_are_consistent() {
  for (const Route& r : kRoutes) {
    if (r.handle == nullptr || r.path.empty() || r.path.front() != '/') return false;
    // A page on another site never changes state here.
    if (r.changes_state && r.cross_origin == CrossOrigin::allowed) return false;
    // The login is looked at anyway when one is needed.
    if (r.reads_login && r.caller != Caller::anyone) return false;
    // A door is for callers that cannot log in.
    if (r.door != Door::none && r.caller != Caller::anyone) return false;
  }
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    for (std::size_t j = i + 1; j < kRoutes.size(); ++j) {
      if (kRoutes[i].path == kRoutes[j].path) return false;
    }
  }
  return true;
}
static_assert(rows_are_consistent());

}  // namespace

std::span<const Route> route_table() {
  return kRoutes;
}

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (path == route.path) return &route;
  }
  return nullptr;
}

}  // namespace veltrane
