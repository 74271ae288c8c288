// The route table.
#include "api/api_routes.h"

#include <array>
#include <utility>

namespace veltrane {

namespace {

// In the order they are tried.
constexpr std::array<std::pair<std::string_view, ApiRoute>, 29> kRoutes = {{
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
    {"/api/stream_key_create", ApiRoute::stream_key_create},
    {"/api/stream_key_list", ApiRoute::stream_key_list},
    {"/api/stream_key_update", ApiRoute::stream_key_update},
    {"/api/stream_key_delete", ApiRoute::stream_key_delete},
    {"/api/stream_decisions", ApiRoute::stream_decisions},
    {"/api/overview", ApiRoute::overview},
    {"/api/streams", ApiRoute::streams},
    {"/api/events", ApiRoute::events},
    {"/api/whoami", ApiRoute::whoami},
    {"/metrics", ApiRoute::metrics},
    {"/mqtt", ApiRoute::mqtt_websocket},
    {"/api/clients", ApiRoute::clients},
    {"/api/client_disconnect", ApiRoute::client_disconnect},
    {"/api/media_servers", ApiRoute::media_servers},
    {"/api/stream", ApiRoute::stream_detail},
    {"/api/stream_drop", ApiRoute::stream_drop},
    {"/api/stream_key_cut", ApiRoute::stream_key_cut},
    {"/api/history", ApiRoute::history},
    {"/api/alerts", ApiRoute::alerts},
}};

}  // namespace

// Compares uri with each table path in turn and returns the route of the first path equal to it
// byte for byte, with no prefix match, case folding or trailing-slash tolerance, so "/api/stream"
// gives stream_detail while "/api/stream/" and "/API/stream" give nullopt.
std::optional<ApiRoute> match_api_route(std::string_view uri) {
  for (const auto& [path, route] : kRoutes) {
    // The 29 paths are all distinct, so the table's order decides only how many comparisons a
    // lookup costs, not which route it finds.
    if (uri == path) return route;
  }
  // Any path not in the table, the empty one included, is left to the static file server.
  return std::nullopt;
}

}  // namespace veltrane
