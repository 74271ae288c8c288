// The door to MQTT over WebSocket at /mqtt: checks an upgrade request on the web thread and hands
// the connection to the broker (a WebSocketSink) or refuses it with an API message reply.
//
//   - the client must offer the WebSocket subprotocol "mqtt" (400 otherwise);
//   - a request carrying a valid login session cookie is admitted by that session: such a client
//     may connect without MQTT credentials and may only subscribe; from another site's page
//     (Origin not this server) it is refused (403, RouteGuard: the route's cross-origin rule),
//     which stops cross-site WebSocket hijacking;
//   - everyone else goes to the broker as a TCP client would, to log in with CONNECT.
//
// Owned by HubApi; runs on the web thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "web/request_handler.h"

namespace veltrane {

struct LoginSession;

class MqttWebSocketEndpoint {
 public:
  // The broker's side, or nullptr (the default) while there is none: upgrades are then refused.
  // Set on the main thread once the broker runs, while the web thread may already read it.
  void set_sink(WebSocketSink* sink) { sink_.store(sink, std::memory_order_release); }

  // session: the caller's login, as RouteGuard found it (nullptr: none).
  void upgrade(const HttpRequest& request, RequestHandler::TakeConnection take, ApiReply reply,
               const LoginSession* session);
  // The login session with this id ended: the broker closes the clients it admitted alone.
  void login_session_ended(std::uint64_t id) {
    if (WebSocketSink* sink = sink_.load(std::memory_order_acquire)) sink->login_session_ended(id);
  }
  // A request for /mqtt that is not a WebSocket upgrade.
  static void not_upgrade(ApiReply reply);

 private:
  std::atomic<WebSocketSink*> sink_{nullptr};
};

// True when a Sec-WebSocket-Protocol value (a comma-separated list) names "mqtt".
bool offers_mqtt_subprotocol(const HttpRequest& request);

}  // namespace veltrane
