// The router: the ten API paths, matched byte for byte against the request path (method and
// headers play no part); every other path goes to the static file server.
#pragma once

#include <optional>
#include <string_view>

#include "web/api_reply.h"
#include "web/http_request.h"

class ClusterApp;

enum class ApiRoute {
  login,
  logout,
  user_save,
  user_search,
  user_delete,
  version,
  rtmp_play,
  rtmp_done,
  rtmp_stop,
  rtmp_notice,
};

// The API route whose path equals uri exactly, or nullopt for the static file server.
std::optional<ApiRoute> match_api_route(std::string_view uri);

// Calls the HttpApi handler of the route; it writes exactly one API reply into reply.
void http_event_handler(ClusterApp& app, ApiRoute route, const HttpRequest& request, ApiReply reply);

// The periodic timer event: sweeps idle login sessions.
void http_sweep_timer(ClusterApp& app);
