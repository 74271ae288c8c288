// HubViews: one picture of the fleet on every hub. Every hub_view_seconds a timer on the web
// thread writes this hub's view (its media servers and streams, as its own routes list them) and
// hands it to the HubViewExchange, which publishes it on veltrane/hubs/<hub id> in the external
// MQTT cluster; the exchange's thread decodes the other hubs' views (streams/hub_view.h, every
// bound checked there) and posts each to the web thread, where the table keeps the newest view
// of every hub until it has been silent past hub_view_expiry_seconds. /api/media_servers and
// /api/streams list the other hubs' entries after their own, each with its "hub"; /api/hubs
// lists the hubs.
//
// Views come only from the cluster connection: the embedded broker never carries them. Runs only
// with publisher_servers set (an external cluster) and hub_view_seconds above 0. Owned by
// HubApi: configure, start and stop on the main thread, everything else on the web thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/hub_settings.h"
#include "publisher/mqtt_connect_params.h"
#include "publisher/publisher_target.h"
#include "streams/hub_view.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class HubViewExchange;
struct WebLoop;
class JsonText;
class StreamRegistry;

class HubViews {
 public:
  explicit HubViews(const StreamRegistry& registry);
  ~HubViews();  // stops
  HubViews(const HubViews&) = delete;
  HubViews& operator=(const HubViews&) = delete;

  // The settings and this hub's id (hub_id, else the default from the host name and ports);
  // false after a printed line when hub_id is not a valid id.
  bool configure(const HubSettings& settings, std::uint16_t http_port, std::uint16_t mqtt_port);
  // Starts the exchange with the publisher's cluster, its login and its CA (the client id is
  // the exchange's own), and the web thread's timer; nothing without a cluster.
  void start(boost::asio::any_io_executor web, const MqttConnectParams& login,
             const PublisherTarget& cluster);
  // Before the web server stops: the exchange ends and nothing more is posted to the web loop.
  void stop();

  const std::string& own_id() const { return table_->own_id(); }
  bool exchanging() const { return exchange_ != nullptr; }

  // Web thread: the other hubs' entries into an open array, each with its "hub". left counts
  // down the streams the reply may still take.
  void write_servers(JsonText& json) const;
  void write_streams(JsonText& json, bool live_only, std::int64_t& left) const;
  // GET /api/hubs.
  void hubs(ApiReply reply, const HttpRequest& request) const;

  struct Totals {
    std::uint64_t taken = 0, refused = 0, sent = 0;
    std::size_t hubs = 0;
  };
  Totals totals() const;

 private:
  void arm();
  void publish_own();
  void take(HubView view);
  void refuse(const std::string& reason);
  double now() const;
  void forget_silent() const;

  const StreamRegistry& registry_;
  HubViewLimits limits_;
  double period_seconds_ = 0;
  // Forgetting a silent hub changes nothing a reader can tell apart from its absence.
  mutable std::unique_ptr<HubViewTable> table_;
  std::unique_ptr<HubViewExchange> exchange_;
  std::shared_ptr<WebLoop> loop_;
  std::uint64_t taken_ = 0, refused_ = 0;
  bool cut_ = false;  // the last view sent was cut at the bound
  double last_refusal_line_ = -1e9;
  std::uint64_t refusals_unprinted_ = 0;
};

}  // namespace veltrane
