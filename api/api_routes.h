// The route table: the API paths, /metrics and /mqtt (MQTT over WebSocket), matched byte for byte
// against the request path (method and headers play no part); every other path goes to the static
// file server.
#pragma once

#include <optional>
#include <string_view>

namespace veltrane {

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
  stream_key_create,
  stream_key_list,
  stream_key_update,
  stream_key_delete,
  stream_decisions,
  overview,
  streams,
  events,
  whoami,
  metrics,
  mqtt_websocket,
  clients,
  client_disconnect,
  media_servers,
  stream_detail,
  stream_drop,
  stream_key_cut,
  history,
  alerts,
};

// The API route whose path equals uri exactly, or nullopt for the static file server.
std::optional<ApiRoute> match_api_route(std::string_view uri);

}  // namespace veltrane
