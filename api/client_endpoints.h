// The broker's clients for the console: the list of connected MQTT clients with the broker's
// totals, and disconnecting one (administrators only; the hub's own publisher connection is
// refused). Owned by HubApi; runs on the web thread, and asks the broker
// thread for what it shows (api/broker_calls.h).
#pragma once

#include <string>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class JsonText;
class MqttBroker;
struct BrokerTotals;

// The broker's totals as the "broker" member of a console reply (also in the overview).
void write_broker_totals(JsonText& json, bool running, const BrokerTotals& totals);

class ClientEndpoints {
 public:
  // Before the web server starts: the broker to ask, and the user name the hub's own publisher
  // logs in with (reserved by the broker for it).
  void attach(MqttBroker& broker, std::string hub_user_name);

  // GET /api/clients: {"broker":{...totals...},"clients":[{...}, ...]}.
  void list(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  // POST /api/client_disconnect with the form field id: "ok"; 404 when no client of that id is
  // connected; 403 for ordinary users and for the hub's own publisher.
  void disconnect(ApiReply reply, const HttpRequest& request);

  // Longest client id accepted in the form (the broker's own bound is larger; ids this long are
  // not ones the console shows).
  static constexpr std::size_t kMaxClientIdLength = 1024;

 private:
  MqttBroker* broker_ = nullptr;
  std::string hub_user_name_;
};

}  // namespace veltrane
