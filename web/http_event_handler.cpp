// Route table and dispatch into HttpApi.
#include "web/http_event_handler.h"

#include <array>
#include <utility>

#include "app/cluster_app.h"
#include "web/http_api.h"
#include "web/session_table.h"

namespace {

// In the order they are tried.
constexpr std::array<std::pair<std::string_view, ApiRoute>, 10> kRoutes = {{
    {"/api/login", ApiRoute::login},
    {"/api/logout", ApiRoute::logout},
    {"/api/user_save", ApiRoute::user_save},
    {"/api/user_search", ApiRoute::user_search},
    {"/api/user_delete", ApiRoute::user_delete},
    {"/api/version", ApiRoute::version},
    {"/api/rtmp/play", ApiRoute::rtmp_play},
    {"/api/rtmp/done", ApiRoute::rtmp_done},
    {"/api/rtmp/stop", ApiRoute::rtmp_stop},
    {"/api/rtmp/notice", ApiRoute::rtmp_notice},
}};

}  // namespace

// Walks kRoutes from front to back and returns the first entry whose path equals uri byte for
// byte. The query string must already be split off, because "/api/version?x=1" matches nothing and
// falls through to nullopt. Letter case also counts, so "/API/login" is not a route.
std::optional<ApiRoute> match_api_route(std::string_view uri) {
  for (const auto& [path, route] : kRoutes) {
    if (uri == path) return route;
  }
  return std::nullopt;
}

// Moves reply into exactly one HttpApi member per route. The version route takes no request, and
// the four rtmp routes also receive app.publisher() so that they can act on publishing streams.
// Each case returns straight away, so no route falls into another.
void http_event_handler(ClusterApp& app, ApiRoute route, const HttpRequest& request, ApiReply reply) {
  HttpApi& api = app.api();
  switch (route) {
    case ApiRoute::login: return api.login(std::move(reply), request);
    case ApiRoute::logout: return api.logout(std::move(reply), request);
    case ApiRoute::user_save: return api.user_save(std::move(reply), request);
    case ApiRoute::user_search: return api.user_search(std::move(reply), request);
    case ApiRoute::user_delete: return api.user_delete(std::move(reply), request);
    case ApiRoute::version: return api.version(std::move(reply));
    case ApiRoute::rtmp_play: return api.rtmp_play(std::move(reply), request, app.publisher());
    case ApiRoute::rtmp_done: return api.rtmp_done(std::move(reply), request, app.publisher());
    case ApiRoute::rtmp_stop: return api.rtmp_stop(std::move(reply), request, app.publisher());
    case ApiRoute::rtmp_notice: return api.rtmp_notice(std::move(reply), request, app.publisher());
  }
}

// Reaches the login sessions through the api's sessions member and asks them to expire their idle
// entries.
void http_sweep_timer(ClusterApp& app) { app.api().sessions->expire(); }
