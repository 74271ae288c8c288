// MqttWebSocketEndpoint: the checks before a WebSocket goes to the broker.
#include "api/mqtt_websocket_endpoint.h"

#include <string>
#include <utility>

#include "access/login_session_table.h"
#include "common/text_util.h"

namespace veltrane {

bool offers_mqtt_subprotocol(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!ascii_iequals(name, "sec-websocket-protocol")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token == "mqtt") return true;  // subprotocol names are compared exactly (RFC 6455, 4.1)
    }
  }
  return false;
}

void MqttWebSocketEndpoint::upgrade(const HttpRequest& request, RequestHandler::TakeConnection take,
                                    ApiReply reply, const LoginSession* session) {
  WebSocketSink* sink = sink_.load(std::memory_order_acquire);
  if (sink == nullptr) return reply.send_message(400, "MQTT over WebSocket is not available");
  if (!offers_mqtt_subprotocol(request)) {
    return reply.send_message(400, "the WebSocket subprotocol must be mqtt");
  }
  std::string login_user = session != nullptr ? session->user : std::string();
  const std::uint64_t login_session = session != nullptr ? session->id : 0;
  // The sink is the broker, which stops only after the web thread, so it outlives a delivery
  // that comes later from the web loop (over HTTPS).
  take([sink, login_user = std::move(login_user),
        login_session](WebSocketHandover handover) mutable {
    if (!handover.has_socket()) return;  // the client is gone; its connection closes
    handover.login_user = std::move(login_user);
    handover.login_session = login_session;
    sink->take(std::move(handover));
  });
}

void MqttWebSocketEndpoint::not_upgrade(ApiReply reply) {
  reply.send_message(400, "this path takes MQTT over WebSocket (subprotocol mqtt) only");
}

}  // namespace veltrane
