// The metrics text and the bearer-token check.
#include "api/metrics_endpoint.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <map>

#include "api/broker_calls.h"
#include "api/exposition.h"
#include "api/hub_monitor.h"
#include "api/hub_views.h"
#include "api/media_fleet.h"
#include "api/stream_admission.h"
#include "fleet/media_poller.h"
#include "api/reply_time_histogram.h"
#include "api/shared_admission.h"
#include "common/log.h"
#include "common/hub_settings.h"
#include "publisher/mqtt_publisher.h"
#include "store/pg_pool.h"
#include "streams/stream_registry.h"

namespace veltrane {

namespace {

// The status line and headers of every /metrics answer: the Prometheus text format version 0.0.4,
// a chunked body, no caching, and the connection closed after it.
constexpr std::string_view kMetricsHeader =
    "HTTP/1.1 200 OK\r\ncontent-type:text/plain; version=0.0.4; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nCache-Control:no-store\r\nConnection:close\r\n\r\n";
// The 401 header names the Bearer scheme in WWW-Authenticate so that a scraper sees which
// credential is wanted.
constexpr std::string_view kUnauthorizedHeader =
    "HTTP/1.1 401 Unauthorized\r\ncontent-type:text/plain; charset=utf-8\r\n"
    "WWW-Authenticate: Bearer realm=\"metrics\"\r\nTransfer-Encoding: chunked\r\n"
    "Connection:close\r\n\r\n";

std::string label(std::string_view key, std::string_view value) {
  return exposition_label(key, value);
}

// A histogram family from its finite bounds (seconds) and its per-bucket counts (bucket `bounds`
// is the unbounded one).
template <typename Bound, typename Count>
void write_histogram(Exposition& out, std::string_view name, std::string_view help,
                     std::size_t bounds, Bound bound_of, Count count_of, double sum) {
  // Prometheus buckets are cumulative, so each count is added to a running total; for example
  // counts {2, 3, 1} with two bounds give le buckets 2 and 5, then +Inf 6, and _count 6.
  out.family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds; ++i) {
    cumulative += count_of(i);
    char bound[32];
    // %g keeps short bounds short; for example 0.25 prints as "0.25" and 1 prints as "1".
    std::snprintf(bound, sizeof bound, "%g", bound_of(i));
    out.sample(bucket, static_cast<double>(cumulative), label("le", bound));
  }
  // count_of is also called with index bounds, so every counts source needs one more slot than it
  // has finite bounds.
  cumulative += count_of(bounds);
  out.sample(bucket, static_cast<double>(cumulative), label("le", "+Inf"));
  out.sample(std::string(name) + "_sum", sum);
  // _count is the +Inf bucket's total, so the two always match as the format requires.
  out.sample(std::string(name) + "_count", static_cast<double>(cumulative));
}

// The shared store's connections, jobs and their latency.
void write_store(Exposition& out, const StoreHealth& health) {
  out.single("veltrane_store_connected", "gauge",
             "Connections to the shared store that are up now.",
             static_cast<double>(health.connected));
  out.single("veltrane_store_connections", "gauge", "The shared store's connection pool size.",
             static_cast<double>(health.connections));
  out.single("veltrane_store_queued", "gauge", "Jobs waiting for a shared store connection.",
             static_cast<double>(health.queued));
  out.single("veltrane_store_errors_total", "counter",
             "Shared store jobs whose statement was refused or whose connection failed.",
             static_cast<double>(health.errors));
  out.single("veltrane_store_timeouts_total", "counter",
             "Shared store jobs not answered within their budget.",
             static_cast<double>(health.timeouts));
  out.single("veltrane_store_unavailable_total", "counter",
             "Shared store jobs answered at once for want of a connection.",
             static_cast<double>(health.unavailable));
  out.single("veltrane_store_reconnects_total", "counter",
             "Connections to the shared store made again after a loss.",
             static_cast<double>(health.reconnects));
  // The store measures latency in milliseconds; the bounds and the sum are divided by 1000 so the
  // family is in seconds like the others.
  write_histogram(
      out, "veltrane_store_job_seconds", "Time from a shared store job's start to its answer.",
      kStoreLatencyBucketsMs.size(),
      [](std::size_t i) { return kStoreLatencyBucketsMs[i] / 1000.0; },
      [&](std::size_t i) { return health.latency_counts[i]; }, health.latency_sum_ms / 1000.0);
}

// Per media server (up, streams, viewers, bytes), the polls, and the admission's decisions.
void write_fleet(Exposition& out, const StreamRegistry& registry_, const MediaFleet* fleet_,
                 const StreamAdmission* admission_) {
  // Streams and viewers are tallied per server in one pass over the registry before any family is
  // written.
  struct Tally {
    double streams = 0, viewers = 0;
  };
  std::map<std::string, Tally, std::less<>> tallies;
  registry_.for_each_stream([&](const StreamRecord& r) {
    for (const StreamPlace& p : r.places) {
      Tally& t = tallies[p.server];
      // A place counts as a stream only while it is on air and not stale; its viewers are added
      // either way, and a stream with places on two servers counts on each.
      if (p.on_air && !p.stale) t.streams += 1;
      t.viewers += static_cast<double>(p.viewer_count());
    }
  });
  // now is read once, so every server's up state is judged against the same instant.
  const double now = wall_seconds();
  const auto& servers = registry_.servers();
  // per_server writes one family with one sample per declared server, labelled by its id.
  auto per_server = [&](std::string_view name, std::string_view type, std::string_view help,
                        auto value) {
    out.family(name, type, help);
    for (const auto& [id, s] : servers) out.sample(name, value(id, s), label("server", id));
  };
  per_server("veltrane_media_server_up", "gauge",
             "1 while the media server answers its polls (or its callbacks, when not polled).",
             [&](const std::string&, const MediaServerStatus& s) {
               // Any state other than up exports 0.
               return registry_.server_state(s, now) == ServerState::up ? 1.0 : 0.0;
             });
  per_server("veltrane_media_server_streams", "gauge", "Streams on air on the media server.",
             [&](const std::string& id, const MediaServerStatus&) {
               const auto found = tallies.find(id);
               // A declared server with no stream places has no tally and exports 0.
               return found == tallies.end() ? 0.0 : found->second.streams;
             });
  per_server("veltrane_media_server_viewers", "gauge", "Players on the media server.",
             [&](const std::string& id, const MediaServerStatus&) {
               const auto found = tallies.find(id);
               return found == tallies.end() ? 0.0 : found->second.viewers;
             });
  per_server("veltrane_media_server_received_bytes_total", "counter",
             "Bytes the media server received, from its statistics.",
             [](const std::string&, const MediaServerStatus& s) {
               return static_cast<double>(s.bytes_in);
             });
  per_server("veltrane_media_server_sent_bytes_total", "counter",
             "Bytes the media server sent, from its statistics.",
             [](const std::string&, const MediaServerStatus& s) {
               return static_cast<double>(s.bytes_out);
             });
  // The poll counters are written only once attach_fleet has given a fleet.
  if (fleet_ != nullptr) {
    out.single("veltrane_media_polls_total", "counter", "Polls of the media servers' statistics.",
               static_cast<double>(fleet_->polls()));
    out.single("veltrane_media_poll_failures_total", "counter",
               "Polls that failed (no answer in time, refused, too large, not statistics).",
               static_cast<double>(fleet_->poll_failures()));
  }
  // The admission family's header is written even without an admission, so the family appears with
  // no samples.
  out.family("veltrane_stream_admission_decisions_total", "counter",
             "Admission decisions by result and reason.");
  if (admission_ != nullptr) {
    for (const auto& [key, count] : admission_->counts()) {
      out.sample("veltrane_stream_admission_decisions_total", static_cast<double>(count),
                 label("result", key.first) + "," + label("reason", key.second));
    }
  }
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(MqttPublisher& publisher, const StreamRegistry& registry,
                                 const ReplyTimeHistogram& reply_times)
    : publisher_(publisher), registry_(registry), reply_times_(reply_times) {}

void MetricsEndpoint::configure(const StreamSettings& settings) {
  // A missing token and an empty one both leave token_ empty, and /metrics stays off.
  const std::string token = settings.metrics_token.value_or("");
  if (token.empty()) return;
  if (token.size() < kMinTokenLength) {
    log_line(LogLevel::warning, LogArea::api,
             "metrics_token must be at least %zu characters; /metrics stays off", kMinTokenLength);
    return;
  }
  // The token is kept only when it has at least kMinTokenLength characters; shorter ones log the
  // warning above and are dropped.
  token_ = token;
}

bool MetricsEndpoint::authorised(const HttpRequest& request) const {
  const std::string* header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // Checking the exact length first keeps both compares within the header and the token; for
  // example a 16-character token needs a header of exactly 23 bytes.
  if (header == nullptr || header->size() != kScheme.size() + token_.size()) return false;
  // The scheme is matched byte for byte, so "Bearer " must be spelled with that case and a single
  // space.
  if (header->compare(0, kScheme.size(), kScheme) != 0) return false;
  // The same time whichever byte differs.
  return sodium_memcmp(header->data() + kScheme.size(), token_.data(), token_.size()) == 0;
}

void MetricsEndpoint::reply_unauthorized(ApiReply& reply) {
  reply.send(api_reply(kUnauthorizedHeader, "unauthorized\n"));
}

void MetricsEndpoint::serve(ApiReply reply, const HttpRequest&) {
  if (!enabled()) return;  // not served: dropping the reply closes the connection
  // The broker's figures come from a snapshot taken through with_broker_snapshot, and the text is
  // built and sent from its callback with the reply passed along.
  with_broker_snapshot(broker_, std::move(reply), [this](ApiReply answer, BrokerSnapshot broker) {
    answer.send(api_reply(kMetricsHeader, text(broker)));
  });
}

std::string MetricsEndpoint::text(const BrokerSnapshot& broker) const {
  const MqttPublisher::Stats pub = publisher_.stats();
  Exposition out;
  out.single("veltrane_uptime_seconds", "gauge", "Seconds since the hub started.",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  out.single("veltrane_streams_live", "gauge", "Streams with a publisher on.",
             static_cast<double>(registry_.live_count()));
  out.single("veltrane_streams_known", "gauge",
             "Streams the registry holds (live, waiting for a publisher, or recently ended).",
             static_cast<double>(registry_.size()));
  out.single("veltrane_stream_viewers", "gauge", "Players on all streams.",
             static_cast<double>(registry_.viewer_total()));
  out.single("veltrane_streams_seen_total", "counter", "Streams the registry has ever added.",
             static_cast<double>(registry_.streams_seen()));
  out.single("veltrane_streams_evicted_total", "counter",
             "Streams dropped from the full registry to make room for new ones.",
             static_cast<double>(registry_.evicted()));

  out.family("veltrane_stream_events_total", "counter",
             "Accepted stream events by what they mean (the callback's call field).");
  // Every event kind gets a sample, zeros included, so each series exists from the first scrape.
  for (int k = 0; k < kStreamEventKindCount; ++k) {
    const auto kind = static_cast<StreamEventKind>(k);
    out.sample("veltrane_stream_events_total", static_cast<double>(registry_.events_of(kind)),
               label("kind", kind_name(kind)));
  }
  out.family("veltrane_stream_callbacks_total", "counter",
             "Accepted stream events by the endpoint that received them.");
  // The same holds for each route: one sample per endpoint, zeros included.
  for (int r = 0; r < kStreamRouteCount; ++r) {
    const auto route = static_cast<StreamRoute>(r);
    out.sample("veltrane_stream_callbacks_total", static_cast<double>(registry_.events_on(route)),
               label("endpoint", route_name(route)));
  }

  // ReplyTimeHistogram's bounds are used as given, with no division, unlike the store's
  // millisecond bounds.
  write_histogram(
      out, "veltrane_stream_callback_reply_seconds",
      "Time the stream-event endpoints took from the parsed request to the reply.",
      ReplyTimeHistogram::kBounds.size(),
      [](std::size_t i) { return ReplyTimeHistogram::kBounds[i]; },
      [this](std::size_t i) { return reply_times_.count(i); }, reply_times_.sum());

  // Fleet, store and shared-admission figures follow the registry's; each block is skipped while
  // its source has not been attached.
  write_fleet(out, registry_, fleet_, admission_);
  if (store_ != nullptr) write_store(out, store_->health());
  if (shared_admission_ != nullptr) {
    out.family("veltrane_stream_admission_store_fallbacks_total", "counter",
               "Publish decisions made by admission_store_outage for want of the shared store.");
    out.sample("veltrane_stream_admission_store_fallbacks_total",
               static_cast<double>(shared_admission_->fallbacks()),
               label("policy", shared_admission_->allow_on_outage() ? "allow" : "refuse"));
  }

  out.single("veltrane_publisher_connected", "gauge",
             "1 while the event publisher is connected to the broker, else 0.",
             pub.connected ? 1 : 0);
  out.single("veltrane_publisher_queue_depth", "gauge", "Events waiting for the publishing thread.",
             static_cast<double>(pub.queued));
  out.single("veltrane_publisher_outbox_depth", "gauge",
             "Events handed to the MQTT client and not yet acknowledged.",
             static_cast<double>(pub.outbox));
  out.single("veltrane_publisher_dropped_total", "counter",
             "Events dropped because the publishing queue was full.",
             static_cast<double>(pub.dropped));
  out.single("veltrane_publisher_reconnects_total", "counter",
             "Reconnections after a failed or lost publisher connection.",
             static_cast<double>(pub.reconnects));
  out.single("veltrane_publisher_set_aside_total", "counter",
             "Events set aside because the broker closed the connection right after each of "
             "several tries, so that the events after them went on.",
             static_cast<double>(pub.set_aside));
  // The spool families are written only when the publisher spools to disk.
  if (pub.spooled) {
    out.single("veltrane_spool_events", "gauge",
               "Events in the spool on disk that the broker has not acknowledged yet.",
               static_cast<double>(pub.spool.events));
    out.single("veltrane_spool_bytes", "gauge", "Bytes the spool's files hold.",
               static_cast<double>(pub.spool.bytes));
    out.single("veltrane_spool_oldest_age_seconds", "gauge",
               "Age of the oldest segment of the spool that holds unacknowledged events.",
               pub.spool.oldest_age_seconds);
    out.single("veltrane_spool_dropped_total", "counter",
               "Events dropped from the spool at its byte or free-space bound.",
               static_cast<double>(pub.spool.dropped));
    out.single("veltrane_spool_replayed_total", "counter",
               "Events found in the spool at start-up and sent again.",
               static_cast<double>(pub.spool.replayed));
  }

  // The broker's figures; zeros while it does not run.
  const BrokerTotals& mqtt = broker.totals;
  // The queued-messages gauge is summed over the snapshot's client views, not read from the broker
  // totals.
  std::uint64_t queued = 0;
  for (const BrokerClientView& client : broker.clients) queued += client.queued_messages;
  out.single("veltrane_mqtt_up", "gauge", "1 while the MQTT broker runs, else 0.",
             broker.running ? 1 : 0);
  out.single("veltrane_mqtt_clients_connected", "gauge", "MQTT clients connected to the broker.",
             static_cast<double>(mqtt.clients_connected));
  out.single("veltrane_mqtt_sessions", "gauge",
             "MQTT sessions: connected clients and persistent sessions of absent ones.",
             static_cast<double>(mqtt.sessions));
  out.single("veltrane_mqtt_subscriptions", "gauge", "Subscriptions the connected clients hold.",
             static_cast<double>(mqtt.subscriptions));
  out.single("veltrane_mqtt_retained_messages", "gauge", "Retained messages the broker keeps.",
             static_cast<double>(mqtt.retained_messages));
  out.single("veltrane_mqtt_queued_messages", "gauge",
             "QoS 1 and 2 messages waiting for or unacknowledged by connected clients.",
             static_cast<double>(queued));
  out.single("veltrane_mqtt_messages_received_total", "counter",
             "PUBLISH packets the broker received from clients (and wills).",
             static_cast<double>(mqtt.messages_received));
  out.single("veltrane_mqtt_messages_sent_total", "counter",
             "PUBLISH packets the broker queued for clients.",
             static_cast<double>(mqtt.messages_sent));
  out.single("veltrane_mqtt_messages_dropped_total", "counter",
             "Messages for a client that it never got.",
             static_cast<double>(mqtt.messages_dropped));
  out.single("veltrane_mqtt_received_bytes_total", "counter", "Bytes the broker received.",
             static_cast<double>(mqtt.bytes_received));
  out.single("veltrane_mqtt_sent_bytes_total", "counter", "Bytes the broker sent.",
             static_cast<double>(mqtt.bytes_sent));
  out.single("veltrane_mqtt_connections_refused_total", "counter",
             "MQTT connections refused: over a connection cap, or a refused login.",
             static_cast<double>(mqtt.connections_refused));
  // The broker's persistence figures appear only when persistence is on.
  if (mqtt.persistence) {
    out.single("veltrane_mqtt_persistence_bytes", "gauge",
               "Bytes the broker's log of retained messages and persistent sessions holds.",
               static_cast<double>(mqtt.persistence_bytes));
    out.single("veltrane_mqtt_persistence_compactions_total", "counter",
               "Compactions of the broker's log since start.",
               static_cast<double>(mqtt.persistence_compactions));
    out.single("veltrane_mqtt_persistence_last_compaction_timestamp_seconds", "gauge",
               "When the last compaction of the broker's log ended (Unix time; 0: none yet).",
               mqtt.persistence_last_compaction);
    out.single("veltrane_mqtt_persistence_last_compaction_duration_seconds", "gauge",
               "How long the last compaction of the broker's log took.",
               mqtt.persistence_last_compaction_seconds);
    out.single("veltrane_mqtt_persistence_write_failures_total", "counter",
               "Writes to the broker's log that failed (the disk full or gone).",
               static_cast<double>(mqtt.persistence_write_failures));
  }
  // The monitor writes its own families into the same exposition.
  if (monitor_ != nullptr) monitor_->write_metrics(out);
  // Hub-view figures appear only while views are being exchanged with the cluster.
  if (hub_views_ != nullptr && hub_views_->exchanging()) {
    const HubViews::Totals views = hub_views_->totals();
    out.single("veltrane_hub_views_hubs", "gauge",
               "Other hubs whose views this hub holds (heard within the expiry).",
               static_cast<double>(views.hubs));
    out.single("veltrane_hub_views_taken_total", "counter",
               "Views of other hubs taken from the cluster since start.",
               static_cast<double>(views.taken));
    out.single("veltrane_hub_views_refused_total", "counter",
               "Views refused since start: too large, malformed, or beyond the bounds.",
               static_cast<double>(views.refused));
    out.single("veltrane_hub_views_sent_total", "counter",
               "Views of this hub published to the cluster since start.",
               static_cast<double>(views.sent));
  }
  return out.take();
}

}  // namespace veltrane
