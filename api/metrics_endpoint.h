// /metrics: the hub's counters in the Prometheus text exposition format (version 0.0.4) for a
// scraper, which cannot log in with a cookie. It is served only when the setting metrics_token
// holds a token of at least kMinTokenLength characters, and only to requests that carry it as
// "Authorization: Bearer <token>"; unset, the path is not served at all (the static files answer
// 404). Owned by HubApi; runs on the web thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class HubMonitor;
class HubViews;
class MediaFleet;
class MqttBroker;
class StreamAdmission;
class MqttPublisher;
struct BrokerSnapshot;
class ReplyTimeHistogram;
struct StreamSettings;
class StreamRegistry;
class PgPool;
class SharedAdmission;

class MetricsEndpoint {
 public:
  static constexpr std::size_t kMinTokenLength = 16;

  MetricsEndpoint(MqttPublisher& publisher, const StreamRegistry& registry,
                  const ReplyTimeHistogram& reply_times);

  // Takes metrics_token; a token that is too short prints one line and leaves /metrics off.
  void configure(const StreamSettings& settings);
  bool enabled() const { return !token_.empty(); }
  // Before the web server starts: the broker whose totals are exported.
  void attach(MqttBroker& broker) { broker_ = &broker; }
  // Once the store is open: the fleet's poll counts and the admission's decisions.
  void attach_fleet(const MediaFleet& fleet, const StreamAdmission* admission) {
    fleet_ = &fleet;
    admission_ = admission;
  }

  // Once the store is open, with shared_store set: the pool whose health is exported.
  void attach_store(const PgPool* pool) { store_ = pool; }
  // With admission on the shared store: its outage policy's decisions.
  void attach_shared_admission(const SharedAdmission* shared) { shared_admission_ = shared; }

  // At construction of the owner: the history and alerts, whose figures are exported.
  void attach_monitor(const HubMonitor& monitor) { monitor_ = &monitor; }
  void attach_hub_views(const HubViews& views) { hub_views_ = &views; }

  // For a request RouteGuard let through: it carried the token.
  void serve(ApiReply reply, const HttpRequest& request);
  // True when the request carries "Authorization: Bearer <metrics_token>".
  bool authorised(const HttpRequest& request) const;
  // The 401 a scraper without the token gets.
  static void reply_unauthorized(ApiReply& reply);
  // The exposition text itself, with the broker's figures from this snapshot.
  std::string text(const BrokerSnapshot& broker) const;

 private:
  MqttPublisher& publisher_;
  const StreamRegistry& registry_;
  const ReplyTimeHistogram& reply_times_;
  MqttBroker* broker_ = nullptr;
  const MediaFleet* fleet_ = nullptr;
  const StreamAdmission* admission_ = nullptr;
  const HubMonitor* monitor_ = nullptr;
  const PgPool* store_ = nullptr;
  const SharedAdmission* shared_admission_ = nullptr;
  const HubViews* hub_views_ = nullptr;
  std::string token_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace veltrane
