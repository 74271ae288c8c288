// The broker's clients for the console: the list of connected MQTT clients with the broker's
// totals, and disconnecting one (operators and administrators; the hub's own publisher connection
// is refused; each disconnect goes to the audit log). Owned by HubApi; runs on the web thread, and
// asks the broker thread for what it shows (api/broker_calls.h).
#pragma once

#include <string>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuditLog;
class JsonText;
class MqttBroker;
struct BrokerTotals;

// The broker's totals as the "broker" member of a console reply (also in the overview).
void write_broker_totals(JsonText& json, bool running, const BrokerTotals& totals);

class ClientEndpoints {
 public:
  explicit ClientEndpoints(AuditLog& audit) : audit_(audit) {}

  // Before the web server starts: the broker to ask, and the user name the hub's own publisher
  // logs in with (reserved by the broker for it).
  void attach(MqttBroker& broker, std::string hub_user_name);

  // GET /api/clients: {"broker":{...totals...},"clients":[{...}, ...]}; each client's "own" is
  // true when the asker's own login session admitted it (the console's own connection). With
  // ?id=<client id>: that client alone, with its "filters"; 404 when it is not connected.
  void list(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  // POST /api/client_disconnect with the form field id: "ok"; 404 when no client of that id is
  // connected; 403 for viewers, for the hub's own publisher and for a connection the asker's
  // own login session admitted.
  void disconnect(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

  // Longest client id accepted in the form (the broker's own bound is larger; ids this long are
  // not ones the console shows).
  static constexpr std::size_t kMaxClientIdLength = 1024;

 private:
  AuditLog& audit_;
  MqttBroker* broker_ = nullptr;
  std::string hub_user_name_;
};

}  // namespace veltrane
