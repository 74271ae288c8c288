// The route table's rows.
#include "api/route_table.h"

#include <array>

#include "api/audit_endpoints.h"
#include "api/auth_endpoints.h"
#include "api/client_endpoints.h"
#include "api/console_endpoints.h"
#include "api/fleet_endpoints.h"
#include "api/hub_monitor.h"
#include "api/hub_views.h"
#include "api/metrics_endpoint.h"
#include "api/mqtt_login_endpoints.h"
#include "api/mqtt_websocket_endpoint.h"
#include "api/stream_events.h"
#include "api/stream_key_endpoints.h"
#include "api/token_endpoints.h"
#include "api/user_endpoints.h"
#include "streams/stream_event_table.h"

namespace veltrane {

namespace {

// Handlers that call to.group.method(reply, request), and (..._WITH_LOGIN) with the caller too.
#define VELTRANE_ROUTE_TO(group, method)                                         \
  [](const Route&, RouteTargets& to, ApiReply reply, const HttpRequest& request, \
     const CallerLogin&) { to.group.method(std::move(reply), request); }
// Like VELTRANE_ROUTE_TO, but it also passes the CallerLogin that RouteGuard::admit filled in, for
// handlers that record or check who called.
#define VELTRANE_ROUTE_WITH_LOGIN(group, method)                                 \
  [](const Route&, RouteTargets& to, ApiReply reply, const HttpRequest& request, \
     const CallerLogin& caller) { to.group.method(std::move(reply), request, caller); }

// Short local names, so the rows read as plain words; the operator's name carries a suffix because
// "operator" is a C++ keyword.
constexpr Caller anyone = Caller::anyone;
constexpr Caller viewer = Caller::viewer;
constexpr Caller operator_role = Caller::operator_;
constexpr Caller administrator = Caller::administrator;

// Every route but the stream events'.
constexpr std::array kOwnRoutes = {
    Route{.path = "/api/login",
          .policy = {.caller = anyone, .changes_state = true},
          .handle = VELTRANE_ROUTE_TO(auth, login)},
    Route{.path = "/api/logout",
          .policy = {.caller = anyone,
                     .changes_state = true,
                     .reads_login = true,
                     .before_password_change = true},

          .handle = VELTRANE_ROUTE_WITH_LOGIN(auth, logout)},
    Route{.path = "/api/user_save",
          // others than oneself: administrators (the handler's check)
          .policy = {.caller = viewer,
                     .changes_state = true,
                     .takes_token = false,
                     .before_password_change = true},

          .handle = VELTRANE_ROUTE_WITH_LOGIN(users, save)},
    Route{.path = "/api/user_search",
          .policy = {.caller = administrator, .cross_origin = CrossOrigin::allowed},
          .handle = VELTRANE_ROUTE_TO(users, search)},
    Route{.path = "/api/user_delete",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(users, remove)},
    Route{.path = "/api/version",
          .policy = {.caller = anyone, .cross_origin = CrossOrigin::allowed},
          .handle = [](const Route&, RouteTargets& to, ApiReply reply, const HttpRequest&,
                       const CallerLogin&) { to.auth.version(std::move(reply)); }},
    Route{.path = "/api/stream_key_create",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(stream_keys, create)},
    Route{.path = "/api/stream_key_list",
          .policy = {.caller = operator_role},
          .handle = VELTRANE_ROUTE_TO(stream_keys, list)},
    Route{.path = "/api/stream_key_update",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(stream_keys, update)},
    Route{.path = "/api/stream_key_delete",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(stream_keys, remove)},
    Route{.path = "/api/stream_decisions",
          .policy = {.caller = operator_role},
          .handle = VELTRANE_ROUTE_TO(stream_keys, decisions)},
    Route{.path = "/api/overview",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(console, overview)},
    Route{.path = "/api/streams",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(console, streams)},
    Route{.path = "/api/events",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(console, events)},
    Route{.path = "/api/whoami",
          // the page names the user while it must change it
          .policy = {.caller = viewer, .before_password_change = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(console, whoami)},
    // Served only with metrics_token set (HubApi::handles).
    Route{.path = "/metrics",
          .policy = {.caller = anyone, .door = Door::scrape_token},
          .handle = VELTRANE_ROUTE_TO(metrics, serve)},
    // MQTT over WebSocket: a client with a login cookie connects as that login, one without it
    // logs in to the broker as any MQTT client.
    Route{
        .path = "/mqtt",
        .policy = {.caller = anyone,
                   .changes_state = true,
                   .cross_origin = CrossOrigin::refused_with_login,
                   .reads_login = true},

        .handle = [](const Route&, RouteTargets&, ApiReply reply, const HttpRequest&,
                     const CallerLogin&) { MqttWebSocketEndpoint::not_upgrade(std::move(reply)); },
        .upgrade =
            [](RouteTargets& to, const HttpRequest& request, RequestHandler::TakeConnection take,
               ApiReply reply, const CallerLogin& caller) {
              // caller.session is null when there is no cookie or when the session still needs a
              // password change, so such a client is upgraded as one without a login.
              to.websocket.upgrade(request, std::move(take), std::move(reply), caller.session);
            }},
    Route{.path = "/api/clients",
          // only administrators see the hub's own publisher
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(clients, list)},
    Route{.path = "/api/client_disconnect",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(clients, disconnect)},
    Route{.path = "/api/media_servers",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(fleet, servers)},
    Route{.path = "/api/hubs",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(hub_views, hubs)},
    Route{.path = "/api/stream",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(fleet, stream)},
    Route{.path = "/api/stream_drop",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(fleet, drop)},
    Route{.path = "/api/stream_key_cut",
          .policy = {.caller = operator_role, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(fleet, cut_key)},
    Route{.path = "/api/user_role",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(users, set_role)},
    Route{.path = "/api/token_create",
          .policy = {.caller = viewer, .changes_state = true, .takes_token = false},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(tokens, create)},
    Route{.path = "/api/token_list",
          // every user's (all=1): administrators (the handler's check)
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(tokens, list)},
    Route{.path = "/api/token_revoke",
          // another user's: administrators (the handler's check)
          .policy = {.caller = viewer, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(tokens, revoke)},
    Route{.path = "/api/audit",
          .policy = {.caller = administrator},
          .handle = VELTRANE_ROUTE_TO(audit, list)},
    Route{.path = "/api/audit_export",
          .policy = {.caller = administrator},
          .handle = VELTRANE_ROUTE_TO(audit, export_lines)},
    Route{.path = "/api/mqtt_login_create",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(mqtt_logins, create)},
    Route{.path = "/api/mqtt_login_list",
          .policy = {.caller = administrator},
          .handle = VELTRANE_ROUTE_TO(mqtt_logins, list)},
    Route{.path = "/api/mqtt_login_update",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(mqtt_logins, update)},
    Route{.path = "/api/mqtt_login_secret",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(mqtt_logins, new_secret)},
    Route{.path = "/api/mqtt_login_delete",
          .policy = {.caller = administrator, .changes_state = true},
          .handle = VELTRANE_ROUTE_WITH_LOGIN(mqtt_logins, remove)},
    Route{.path = "/api/history",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(monitor, history)},
    Route{.path = "/api/alerts",
          .policy = {.caller = viewer},
          .handle = VELTRANE_ROUTE_TO(monitor, alerts)},
};

// A stream event's route: anyone the stream-event callers' guard admits, never from another site.
constexpr Route stream_event_route(const StreamEventEndpoint& event) {
  // The row keeps a pointer to its entry in kStreamEventEndpoints; that pointer stays valid for
  // the whole program, since a constant expression can only point into static storage.
  return Route{
      .path = event.path,
      .policy = {.caller = anyone, .changes_state = true, .door = Door::stream_event_caller},
      .stream_event = &event,
      .handle = [](const Route& route, RouteTargets& to, ApiReply reply, const HttpRequest& request,
                   const CallerLogin&) {
        // The one lambda serves every stream event, since it reads which event it is from
        // route.stream_event, the pointer stored in its row.
        to.stream_events.take(*route.stream_event, std::move(reply), request);
      }};
}

// In the order they are tried: the stream events after version, as they always stood.
constexpr auto kRoutes = [] {
  // Sized for every row exactly; all{} starts each row empty, with no handler.
  std::array<Route, kOwnRoutes.size() + kStreamEventEndpoints.size()> all{};
  std::size_t at = 0;
  // Own rows keep their relative order, and the stream events go right after "/api/version". With
  // version at index 5 (login, logout, user_save, user_search, user_delete before it) and M
  // events, the events take indices 6 to 5+M and stream_key_create moves to 6+M.
  for (const Route& own : kOwnRoutes) {
    all[at++] = own;
    // If no own row is "/api/version", the last rows stay empty and rows_are_consistent fails on
    // their null handler. If the path appeared twice, the events would be added twice and overrun
    // the array, which a constant expression rejects.
    if (own.path == "/api/version") {
      for (const StreamEventEndpoint& event : kStreamEventEndpoints) {
        all[at++] = stream_event_route(event);
      }
    }
  }
  // Built once, at compile time, so lookups at run time only read this array.
  return all;
}();

#undef VELTRANE_ROUTE_TO
#undef VELTRANE_ROUTE_WITH_LOGIN

// What the table promises of every row, checked when it is built.
constexpr bool rows_are_consistent() {
  // Each row must have a handler and a path starting with '/'. A row that changes state may not
  // allow cross-site requests. A row that reads an optional login, or has a door, must be open to
  // anyone. A row has a stream event exactly when its door is the stream-event callers' guard.
  for (const Route& r : kRoutes) {
    // The handler check also catches rows that were never filled in when kRoutes was built.
    if (r.handle == nullptr || r.path.empty() || r.path.front() != '/') return false;
    // A page on another site never changes state here.
    if (r.policy.changes_state && r.policy.cross_origin == CrossOrigin::allowed) return false;
    // The login is looked at anyway when one is needed.
    if (r.policy.reads_login && r.policy.caller != Caller::anyone) return false;
    // A door is for callers that cannot log in.
    if (r.policy.door != Door::none && r.policy.caller != Caller::anyone) return false;
    // A stream event's caller passes the stream-event callers' guard, and only it.
    if ((r.stream_event != nullptr) != (r.policy.door == Door::stream_event_caller)) return false;
  }
  // Compares every pair of rows, about n²/2 comparisons, all at compile time. A duplicate path
  // would leave its later row unreachable, since find_route returns the first match.
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    for (std::size_t j = i + 1; j < kRoutes.size(); ++j) {
      if (kRoutes[i].path == kRoutes[j].path) return false;
    }
  }
  // True only when no row broke a rule above; the static_assert below turns false into a build
  // error.
  return true;
}
// AddressSanitizer's instrumentation keeps GCC from comparing a row's address with nullptr at
// compile time; every other build checks the table here.
#if !defined(__SANITIZE_ADDRESS__)
static_assert(rows_are_consistent());
#endif

}  // namespace

// The span views the static array, so it stays valid for the whole program and lists rows in
// kRoutes' order.
std::span<const Route> route_table() {
  return kRoutes;
}

// A linear scan in table order that compares the whole text exactly, with letter case, so a path
// with anything after it (a query, a trailing slash) does not match; an unknown path gives
// nullptr.
const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (path == route.path) return &route;
  }
  return nullptr;
}

}  // namespace veltrane
