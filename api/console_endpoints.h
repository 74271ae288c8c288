// The operations console's read-only endpoints: the overview (version, uptime, ports, publisher
// health, the broker's totals, events per kind, warnings), the streams, the last events, and who
// the caller is. None changes anything. Owned by HubApi; runs on the web thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class HubViews;
class MqttBroker;
struct BrokerSnapshot;
class JsonText;
struct StreamRecord;
class MqttPublisher;
class StreamRegistry;
class PgPool;

// What the process knows about itself, told by its owner once at start-up.
struct ConsoleFacts {
  std::uint16_t http_port = 0;
  std::uint16_t mqtt_port = 0;
};

// A condition the overview reports while it holds, such as an unauthenticated broker.
struct ConsoleWarning {
  std::string code;               // a stable word for scripts: "broker_unauthenticated"
  std::string text;               // one sentence for the operator
  std::function<bool()> applies;  // asked on the web thread at each overview
};

// A stream's entry of /api/streams: the reply's and the hub's view's.
void write_stream(JsonText& json, const StreamRecord& record);
std::string stream_entry(const StreamRecord& record);

class ConsoleEndpoints {
 public:
  ConsoleEndpoints(MqttPublisher& publisher, const StreamRegistry& registry);

  void set_facts(const ConsoleFacts& facts) { facts_ = facts; }
  // Before the web server starts: the broker whose totals the overview shows.
  void attach(MqttBroker& broker) { broker_ = &broker; }
  // With shared_store set: the pool whose health the overview shows.
  void attach_store(const PgPool* pool) { store_ = pool; }
  void add_warning(ConsoleWarning warning) { warnings_.push_back(std::move(warning)); }
  // The other hubs' streams, listed after this hub's own.
  void attach_hub_views(const HubViews* views) { hub_views_ = views; }

  void overview(ApiReply reply, const HttpRequest& request);
  // ?state=live for the live ones only; ?limit=N (default and most kMaxStreams).
  void streams(ApiReply reply, const HttpRequest& request);
  // ?limit=N, the last N events, newest last (default 100, at most the log's capacity).
  void events(ApiReply reply, const HttpRequest& request);
  void whoami(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

  static constexpr std::int64_t kMaxStreams = 5000;

 private:
  void write_overview(ApiReply& reply, const BrokerSnapshot& broker);

  MqttPublisher& publisher_;
  const StreamRegistry& registry_;
  MqttBroker* broker_ = nullptr;
  const HubViews* hub_views_ = nullptr;
  ConsoleFacts facts_;
  std::vector<ConsoleWarning> warnings_;
  const PgPool* store_ = nullptr;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace veltrane
