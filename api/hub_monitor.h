// HubMonitor: the hub watching itself. Every history_interval_seconds (10 by default) a timer on
// the web thread takes one sample: the registry's and the publisher's figures there, the
// broker's counters through one call to the broker thread (MqttBroker::totals, whose answer comes
// back to the web thread), so no hot path takes a lock for it. The sample goes into the History
// and the AlertBook judges it; each alert that fires or resolves is published by the broker on
// "$SYS/veltrane/alerts/<rule>" (a '$' topic, which the broker lets no client publish on, so no
// client can forge an alert) at QoS 1, and POSTed as JSON to alert_webhook_url when set, by the
// WebhookSender on its own thread.
//
// Serves /api/history (?range=1h, 6h or 24h) and /api/alerts (the route table asks for a login),
// and writes its figures into /metrics. Owned by HubApi: configure, start and stop on the main
// thread, the rest on the web thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/web_loop.h"
#include "api/alerts.h"
#include "api/history.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class Exposition;
class MqttBroker;
class MqttPublisher;
struct HubSettings;
class StreamAdmission;
class StreamRegistry;
class WebhookSender;
struct BrokerTotals;

class HubMonitor {
 public:
  static constexpr std::string_view kAlertTopicPrefix = "$SYS/veltrane/alerts/";

  HubMonitor(MqttPublisher& publisher, const StreamRegistry& registry);
  ~HubMonitor();
  HubMonitor(const HubMonitor&) = delete;
  HubMonitor& operator=(const HubMonitor&) = delete;

  // The history's interval, the alert rules and webhook, the spool's bound and the data folder.
  void configure(const HubSettings& settings);
  // Before start: the broker whose counters are sampled and which publishes the alerts.
  void attach(MqttBroker& broker) { broker_ = &broker; }
  // Once the store is open: the admission whose decisions are counted (null when off).
  void attach_admission(const StreamAdmission* admission) { admission_ = admission; }
  // Once the web server runs: the first sample at once, then one every interval.
  void start(boost::asio::any_io_executor web);
  // Before the web server stops, on the main thread: no further sample, nothing more is posted to
  // the web loop (the timer is ended there), and the webhook sender ends.
  void stop();

  void history(ApiReply reply, const HttpRequest& request);
  void alerts(ApiReply reply, const HttpRequest& request);
  void write_metrics(Exposition& out) const;

  const History& series() const { return *history_; }
  const AlertBook& book() const { return *book_; }

 private:
  using Loop = WebLoop;
  void arm(const std::shared_ptr<Loop>& loop);
  void sample();
  void take(bool broker_running, const BrokerTotals& broker);
  void publish(const Alert& change);

  MqttPublisher& publisher_;
  const StreamRegistry& registry_;
  MqttBroker* broker_ = nullptr;
  std::shared_ptr<Loop> loop_;  // from start on
  const StreamAdmission* admission_ = nullptr;
  std::unique_ptr<History> history_;
  std::unique_ptr<AlertBook> book_;
  std::unique_ptr<WebhookSender> webhook_;
  std::uint64_t spool_max_bytes_ = 0;
  std::filesystem::path data_folder_;
  double publisher_down_since_ = 0;  // steady seconds; 0 while connected
  std::atomic<bool> stopping_{false};
};

}  // namespace veltrane
