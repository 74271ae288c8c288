// The sampling timer, one sample's figures, the alerts' publication and the two routes.
#include "api/hub_monitor.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/exposition.h"
#include "api/stream_admission.h"
#include "broker/mqtt_broker.h"
#include "common/hub_settings.h"
#include "fleet/webhook_sender.h"
#include "publisher/mqtt_publisher.h"
#include "streams/stream_registry.h"
#include "web/form_vars.h"

namespace veltrane {

namespace asio = boost::asio;

namespace {

// Seconds since the epoch as a double, the clock that History records and renders against and that
// AlertBook and the registry are given as now.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Steady seconds, used only to time how long the publisher has been down, so a wall-clock change
// never stretches or shortens that span.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

HubMonitor::HubMonitor(MqttPublisher& publisher, const StreamRegistry& registry)
    : publisher_(publisher),
      registry_(registry),
      history_(std::make_unique<History>(10)),
      book_(std::make_unique<AlertBook>(AlertRules{})) {}

HubMonitor::~HubMonitor() {
  stop();
}

void HubMonitor::configure(const HubSettings& settings) {
  const MonitorSettings& m = settings.monitor;
  history_ = std::make_unique<History>(static_cast<int>(m.history_interval_seconds));
  book_ = std::make_unique<AlertBook>(AlertRules::from_settings(m));
  // Megabytes to bytes by shifting 20 bits: spool_max_mb 64 gives 67,108,864.
  spool_max_bytes_ = static_cast<std::uint64_t>(settings.publisher.spool_max_mb) << 20;
  // An unset data_dir means the working folder, whose free space take() then reports.
  data_folder_ = settings.data_dir.empty() ? std::string(".") : settings.data_dir;
  if (m.webhook_url && !m.webhook_url->empty()) {
    WebhookSender::Options options;
    options.url = *m.webhook_url;
    options.timeout = std::chrono::milliseconds(m.webhook_timeout_ms);
    options.retries = static_cast<int>(m.webhook_retries);
    webhook_ = std::make_unique<WebhookSender>(std::move(options));
  }
}

void HubMonitor::start(asio::any_io_executor web) {
  if (webhook_) webhook_->start();
  // The loop is made here on the calling thread, but its timer is built on the web thread by the
  // posted task; the capture keeps the loop alive until then.
  loop_ = std::make_shared<Loop>(web);
  asio::post(web, [this, loop = loop_] {
    // An expiry of zero seconds makes the first sample run as soon as the web loop reaches it.
    loop->timer = std::make_unique<asio::steady_timer>(loop->web, std::chrono::seconds(0));
    arm(loop);
  });
}

void HubMonitor::stop() {
  // Set before closing the loop so that any take() already posted back from the broker returns
  // without sampling or publishing.
  stopping_ = true;
  if (webhook_) webhook_->stop();
  if (loop_) WebLoop::close(loop_);
}

void HubMonitor::arm(const std::shared_ptr<Loop>& loop) {
  loop->timer->async_wait([this, loop](boost::system::error_code ec) {
    // A cancelled wait, a stop or a cleared timer ends the chain; nothing re-arms it.
    if (ec || stopping_ || !loop->timer) return;
    sample();
    asio::steady_timer& timer = *loop->timer;
    // Stepping from the previous expiry keeps samples on a fixed grid: with a 10 s interval, a
    // wait that ended at 100 and a sample taking 0.3 s still give 110, not 110.3.
    timer.expires_at(timer.expiry() + std::chrono::seconds(history_->interval_seconds()));
    // A loop that fell far behind (a suspended machine) starts again from now.
    if (timer.expiry() < std::chrono::steady_clock::now()) {
      // After a 5-minute suspend, an expiry of 110 against a now of 400 becomes 410 instead of
      // firing about 29 catch-up samples.
      timer.expires_after(std::chrono::seconds(history_->interval_seconds()));
    }
    arm(loop);
  });
}

void HubMonitor::sample() {
  // Without a broker the sample still runs, with zero totals and broker_running false, so the drop
  // alert sees no growth.
  if (broker_ == nullptr) return take(false, BrokerTotals{});
  // The answer comes back to the web thread while its loop is open.
  broker_->totals([this, loop = loop_](bool running, BrokerTotals totals) {
    // The totals callback runs on the broker thread; only the posted take() touches the history
    // and the alert book.
    loop->post([this, running, totals] { take(running, totals); });
  });
}

void HubMonitor::take(bool broker_running, const BrokerTotals& broker) {
  if (stopping_) return;
  const double now = wall_now();
  const MqttPublisher::Stats pub = publisher_.stats();
  History::Values v{};
  auto set = [&](HistorySeries s, double value) { v[static_cast<std::size_t>(s)] = value; };
  set(HistorySeries::streams_live, static_cast<double>(registry_.live_count()));
  set(HistorySeries::viewers, static_cast<double>(registry_.viewer_total()));
  // While spooling, the spool's event count is the backlog; otherwise it is the in-memory queue
  // plus the outbox.
  const std::uint64_t backlog = pub.spooled ? pub.spool.events : pub.queued + pub.outbox;
  set(HistorySeries::publisher_backlog, static_cast<double>(backlog));
  // One series per stream event kind, placed from kFirstHistoryCounter on in kind order.
  for (int k = 0; k < kStreamEventKindCount; ++k) {
    v[kFirstHistoryCounter + static_cast<std::size_t>(k)] =
        static_cast<double>(registry_.events_of(static_cast<StreamEventKind>(k)));
  }
  // With admission off the three admission series keep the 0 that v{} gave them.
  if (admission_ != nullptr) {
    double allowed = 0, redirected = 0, refused = 0;
    // Counts are keyed by a pair whose first part is the decision; every second part is summed
    // into its decision, and any other decision word is ignored.
    for (const auto& [key, count] : admission_->counts()) {
      const auto n = static_cast<double>(count);
      if (key.first == "allowed") allowed += n;
      if (key.first == "redirected") redirected += n;
      if (key.first == "refused") refused += n;
    }
    set(HistorySeries::admission_allowed, allowed);
    set(HistorySeries::admission_redirected, redirected);
    set(HistorySeries::admission_refused, refused);
  }
  set(HistorySeries::mqtt_messages_in, static_cast<double>(broker.messages_received));
  set(HistorySeries::mqtt_messages_out, static_cast<double>(broker.messages_sent));
  set(HistorySeries::mqtt_bytes_in, static_cast<double>(broker.bytes_received));
  set(HistorySeries::mqtt_bytes_out, static_cast<double>(broker.bytes_sent));
  set(HistorySeries::mqtt_dropped, static_cast<double>(broker.messages_dropped));
  set(HistorySeries::publisher_dropped, static_cast<double>(pub.dropped + pub.spool.dropped));
  // Recorded before the facts are gathered, so the one-minute growth figures below include this
  // sample.
  history_->record(now, v);

  AlertFacts facts;
  for (const auto& [id, s] : registry_.servers()) {
    if (registry_.server_state(s, now) != ServerState::unreachable) continue;
    facts.unreachable_servers.push_back(id);
    // Errors are pushed alongside the ids, so both vectors share their index.
    facts.unreachable_errors.push_back(s.poll_error);
  }
  registry_.for_each_stream([&](const StreamRecord& r) {
    for (const StreamPlace& p : r.places) {
      if (p.on_air && p.stale) {
        facts.stale_streams.push_back(r.name);
        // A stream appears once even when several of its places are on air and stale.
        break;
      }
    }
  });
  facts.publisher_backlog = backlog;
  if (pub.connected) {
    publisher_down_since_ = 0;
  } else if (publisher_down_since_ == 0) {
    // Stamped only at the first disconnected sample: down since 500 and sampled again at 510 gives
    // 10 seconds; a connected sample resets it to 0.
    publisher_down_since_ = steady_now();
  }
  facts.publisher_down_seconds =
      publisher_down_since_ == 0 ? 0 : steady_now() - publisher_down_since_;
  facts.refusals_last_minute = history_->recent_growth(HistorySeries::admission_refused, now, 60);
  facts.broker_drops_last_minute =
      broker_running ? history_->recent_growth(HistorySeries::mqtt_dropped, now, 60) : 0;
  facts.spooled = pub.spooled;
  facts.spool_bytes = pub.spool.bytes;
  facts.spool_max_bytes = spool_max_bytes_;
  std::error_code ec;
  // The error_code overload does not throw; on failure disk_free_bytes keeps its default.
  const auto space = std::filesystem::space(data_folder_, ec);
  if (!ec) facts.disk_free_bytes = space.available;
  // Each returned change, a rule firing or resolving, is published once.
  for (const Alert& change : book_->evaluate(facts, now)) publish(change);
}

void HubMonitor::publish(const Alert& change) {
  const std::string json = alert_json(change);
  if (broker_ != nullptr) {
    // QoS 1 on the rule's own topic under the alert prefix.
    broker_->publish_own(std::string(kAlertTopicPrefix) + change.rule, json, 1);
  }
  if (webhook_) webhook_->send(json);
}

void HubMonitor::history(ApiReply reply, const HttpRequest& request) {
  char range[8] = {};
  double seconds = 3600;  // without a range: the last hour
  const int length = get_http_var(request.query_string, "range", range);
  // A result of -1 is taken as no range given and keeps the hour; any other result is checked
  // against the words below.
  if (length != -1) {
    // Empty, malformed, too long or another word: "" never matches.
    const std::string_view r(range, length < 0 ? 0 : static_cast<std::size_t>(length));
    if (r == "6h") {
      seconds = 6 * 3600;
    } else if (r == "24h") {
      seconds = 24 * 3600;
    } else if (r != "1h") {
      return reply.send_message(400, "range must be 1h, 6h or 24h");
    }
  }
  // The window ends at the current wall time and reaches back the chosen span.
  reply.send(api_reply(kHeaderBlock200, history_->render(wall_now(), seconds)));
}

void HubMonitor::alerts(ApiReply reply, const HttpRequest&) {
  reply.send(api_reply(kHeaderBlock200, book_->json()));
}

void HubMonitor::write_metrics(Exposition& out) const {
  out.family("veltrane_alerts_firing", "gauge", "Alerts firing now, by rule.");
  for (std::string_view rule : AlertBook::rule_names()) {
    double n = 0;
    // Counts the firing alerts of this rule, so every rule gets a sample, 0 when none fires.
    for (const Alert& a : book_->firing()) n += a.rule == rule ? 1 : 0;
    out.sample("veltrane_alerts_firing", n, exposition_label("rule", rule));
  }
  out.family("veltrane_alerts_fired_total", "counter", "Alerts that fired since start, by rule.");
  for (std::string_view rule : AlertBook::rule_names()) {
    const auto found = book_->fired_by_rule().find(rule);
    out.sample("veltrane_alerts_fired_total",
               found == book_->fired_by_rule().end() ? 0.0 : static_cast<double>(found->second),
               exposition_label("rule", rule));
  }
  // The webhook counters exist only when alert_webhook_url was set.
  if (webhook_) {
    out.single("veltrane_alert_webhook_delivered_total", "counter",
               "Alert changes the webhook accepted.", static_cast<double>(webhook_->delivered()));
    out.single("veltrane_alert_webhook_failed_total", "counter",
               "Alert changes given up after every try, or dropped while too many waited.",
               static_cast<double>(webhook_->failed()));
  }
}

}  // namespace veltrane
