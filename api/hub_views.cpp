// HubViews: the views' timer, their exchange with the other hubs, the table and /api/hubs.
#include "api/hub_views.h"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sodium.h>

#include "api/console_endpoints.h"
#include "api/fleet_endpoints.h"
#include "api/web_loop.h"
#include "common/log.h"
#include "fleet/media_poller.h"
#include "publisher/hub_view_exchange.h"
#include "streams/stream_registry.h"
#include "web/json_text.h"

namespace veltrane {

namespace asio = boost::asio;

// Until configure replaces it, the table has an empty own id and a 10-second expiry.
HubViews::HubViews(const StreamRegistry& registry)
    : registry_(registry), table_(std::make_unique<HubViewTable>("", limits_, 10)) {}

HubViews::~HubViews() {
  stop();
}

bool HubViews::configure(const HubSettings& settings, std::uint16_t http_port,
                         std::uint16_t mqtt_port) {
  const HubViewSettings& s = settings.hub_views;
  std::string id = s.hub_id.value_or("");
  // An empty or absent hub_id falls back to the default built from the host name and both ports.
  if (id.empty()) id = default_hub_id(asio::ip::host_name(), http_port, mqtt_port);
  if (!valid_hub_id(id)) {
    log_line(LogLevel::error, LogArea::settings,
             "hub_id %s is not 1 to %zu of A-Z a-z 0-9 - _; start-up stopped.",
             log_safe(id).c_str(), kMaxHubIdLength);
    return false;
  }
  // Kilobytes to bytes: hub_view_max_kb 256 gives 262,144.
  limits_.max_bytes = static_cast<std::size_t>(s.max_kb) * 1024;
  period_seconds_ = static_cast<double>(s.period_seconds);
  // A new table, so any peers the old one held are gone.
  table_ = std::make_unique<HubViewTable>(id, limits_, static_cast<double>(s.expiry_seconds));
  return true;
}

// The steady clock: a view's age never jumps with the wall clock.
double HubViews::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void HubViews::start(asio::any_io_executor web, const MqttConnectParams& login,
                     const PublisherTarget& cluster) {
  // With no period or no cluster servers, exchange_ stays null: exchanging() is false and
  // publish_own() returns at once.
  if (period_seconds_ <= 0 || cluster.servers.empty()) return;
  loop_ = std::make_shared<WebLoop>(web);
  MqttConnectParams params = login;
  // snprintf cuts the client id at the buffer's size.
  std::snprintf(params.client_id, sizeof params.client_id, "hubview-%s", own_id().c_str());
  HubViewExchange::Options options;
  options.own_topic = hub_view_topic(own_id());
  options.filter = hub_view_filter();
  options.max_message_bytes = limits_.max_bytes;
  // Decoded on the exchange's thread; only what passed every check reaches the web thread.
  options.receive = [this, loop = loop_, limits = limits_](std::string_view topic,
                                                           std::string_view payload) {
    std::string refusal;
    auto view = decode_hub_view(topic, payload, limits, refusal);
    if (view) {
      loop->post([this, view = std::move(*view)]() mutable { take(std::move(view)); });
    } else {
      // The refusal is prefixed with the topic it came on before it reaches refuse().
      loop->post(
          [this, refusal = "on " + std::string(topic) + ": " + refusal] { refuse(refusal); });
    }
  };
  options.oversized = [this, loop = loop_, max = limits_.max_bytes](std::size_t bytes) {
    loop->post([this, bytes, max] {
      refuse("a message of " + std::to_string(bytes) + " bytes, above " + std::to_string(max) +
             ", skipped unread");
    });
  };
  exchange_ = std::make_unique<HubViewExchange>();
  const bool started = exchange_->start(params, cluster, std::move(options));
  // The local copy of the login is wiped once start has taken it, whether or not the exchange
  // started.
  sodium_memzero(&params, sizeof params);
  if (!started) {
    // A failed start leaves no exchange and arms no timer.
    exchange_.reset();
    return;
  }
  log_line(LogLevel::notice, LogArea::api, "This hub is %s in the fleet's views", own_id().c_str());
  asio::post(web, [this, loop = loop_] {
    loop->timer = std::make_unique<asio::steady_timer>(loop->web, std::chrono::seconds(0));
    arm();
  });
}

void HubViews::stop() {
  if (exchange_) exchange_->stop();
  if (loop_) WebLoop::close(loop_);
}

void HubViews::arm() {
  loop_->timer->async_wait([this, loop = loop_](boost::system::error_code ec) {
    if (ec || !loop->timer) return;
    publish_own();
    forget_silent();
    asio::steady_timer& timer = *loop->timer;
    // The period in milliseconds, so a fractional setting keeps its part: 2.5 s gives 2500 ms.
    const auto period = std::chrono::milliseconds(static_cast<int>(period_seconds_ * 1000));
    timer.expires_at(timer.expiry() + period);
    // Fixed-grid steps as in the monitor; a loop far behind restarts from now instead of catching
    // up.
    if (timer.expiry() < std::chrono::steady_clock::now()) timer.expires_after(period);
    arm();
  });
}

void HubViews::publish_own() {
  if (!exchange_) return;
  HubViewWriter writer(own_id(), limits_.max_bytes);
  std::int64_t up = 0, unreachable = 0;
  for (const std::string& entry :
       media_server_entries(registry_, wall_seconds(), up, unreachable)) {
    // Servers stop at the first one the writer refuses for size.
    if (!writer.add_server(entry)) break;
  }
  registry_.for_each_stream([&](const StreamRecord& r) {
    // for_each_stream cannot break, so once the view is cut every later stream is skipped.
    if (!writer.cut()) writer.add_stream(stream_entry(r), r.state == StreamState::live);
  });
  // Said when the view starts being cut and when it fits again, not at every period.
  if (writer.cut() && !cut_) {
    log_line(LogLevel::warning, LogArea::api,
             "This hub's view is cut at hub_view_max_kb: %zu media servers and %zu streams in it",
             writer.servers(), writer.streams());
  } else if (!writer.cut() && cut_) {
    log_line(LogLevel::notice, LogArea::api, "This hub's view fits in hub_view_max_kb again");
  }
  // Remembered so the warning and the notice above are each logged only when the state flips.
  cut_ = writer.cut();
  exchange_->publish(writer.finish());
}

void HubViews::take(HubView view) {
  std::string refusal;
  const std::string hub = view.hub;
  // Both the hub name and whether it was known are read before take() moves the view away.
  const bool known = table_->peers().contains(hub);
  if (!table_->take(std::move(view), now(), refusal)) return refuse("from " + hub + ": " + refusal);
  ++taken_;
  if (!known)
    log_line(LogLevel::notice, LogArea::api, "Hub %s joined the fleet's views", hub.c_str());
}

void HubViews::refuse(const std::string& reason) {
  ++refused_;
  // One line every 10 s at most, whatever a hostile publisher sends.
  const double t = now();
  // Refusals at t = 0, 3, 7 and 12 print at 0 (the start value is far in the past), count 3 and 7,
  // then print at 12 with "2 more".
  if (t - last_refusal_line_ < 10) {
    ++refusals_unprinted_;
    return;
  }
  log_line(LogLevel::warning, LogArea::api, "Hub view refused (%llu more since the last line): %s",
           static_cast<unsigned long long>(refusals_unprinted_), log_safe(reason).c_str());
  last_refusal_line_ = t;
  refusals_unprinted_ = 0;
}

void HubViews::forget_silent() const {
  // expire returns the ids it removed, each logged once.
  for (const std::string& hub : table_->expire(now())) {
    log_line(LogLevel::notice, LogArea::api,
             "Hub %s left the fleet's views: silent for more than %.0f s", hub.c_str(),
             table_->expiry_seconds());
  }
}

void HubViews::write_servers(JsonText& json) const {
  // Silent hubs are dropped before reading, which is why the table is mutable in these const
  // readers.
  forget_silent();
  for (const auto& [id, peer] : table_->peers()) {
    for (const std::string& entry : peer.view.servers) json.raw({}, entry);
  }
}

void HubViews::write_streams(JsonText& json, bool live_only, std::int64_t& left) const {
  forget_silent();
  for (const auto& [id, peer] : table_->peers()) {
    for (const HubView::Stream& stream : peer.view.streams) {
      // left is a budget shared across every peer; a stream skipped by live_only does not use it.
      if (left <= 0) return;
      if (live_only && !stream.live) continue;
      json.raw({}, stream.json);
      --left;
    }
  }
}

void HubViews::hubs(ApiReply reply, const HttpRequest&) const {
  forget_silent();
  // One reading of the steady clock, so every listed age is measured from the same instant.
  const double t = now();
  JsonText json;
  json.begin_object()
      .string("hub", own_id())
      .boolean("exchanging", exchange_ != nullptr)
      .boolean("connected", exchange_ != nullptr && exchange_->connected())
      .number("period", period_seconds_)
      .number("expiry", table_->expiry_seconds())
      .begin_array("hubs");
  for (const auto& [id, peer] : table_->peers()) {
    std::size_t live = 0;
    for (const HubView::Stream& s : peer.view.streams) live += s.live ? 1 : 0;
    json.begin_object()
        .string("hub", id)
        .number("age", t - peer.received)
        .integer("servers", static_cast<std::int64_t>(peer.view.servers.size()))
        .integer("streams", static_cast<std::int64_t>(peer.view.streams.size()))
        .integer("live", static_cast<std::int64_t>(live))
        .boolean("truncated", peer.view.truncated)
        .integer("bytes", static_cast<std::int64_t>(peer.view.bytes))
        .end_object();
  }
  json.end_array()
      .integer("taken", static_cast<std::int64_t>(taken_))
      .integer("refused", static_cast<std::int64_t>(refused_))
      .end_object();
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

HubViews::Totals HubViews::totals() const {
  forget_silent();
  // sent is 0 while no exchange runs.
  return {taken_, refused_, exchange_ ? exchange_->sent() : 0, table_->peers().size()};
}

}  // namespace veltrane
