// The console's endpoints: each reads the registry, the publisher's counters or the session and
// writes one JSON object under the 200 header block.
#include "api/console_endpoints.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/login_session_table.h"
#include "api/broker_calls.h"
#include "api/client_endpoints.h"
#include "web/json_text.h"
#include "access/login_session_table.h"
#include "publisher/mqtt_publisher.h"
#include "store/pg_pool.h"
#include "streams/stream_registry.h"
#include "users/user_db.h"
#include "web/form_vars.h"
#include "api/hub_views.h"

namespace veltrane {

namespace {

constexpr std::string_view kVersion = "1.0.0";

// The query's whole number `key` within [min, max]; fallback when absent or not a number.
std::int64_t query_integer(const HttpRequest& request, std::string_view key, std::int64_t fallback,
                           std::int64_t min, std::int64_t max) {
  // The buffer holds a value only when get_http_var returns at least one; any other result, such
  // as for an absent key, gives the fallback.
  char buffer[24] = {};
  if (get_http_var(request.query_string, key, buffer) < 1) return fallback;
  char* end = nullptr;
  // strtoll skips leading spaces and accepts a sign, and it saturates a value outside long long's
  // range, which the clamp below then bounds like any other.
  const long long value = std::strtoll(buffer, &end, 10);
  // end == buffer means no digits at all, and a non-NUL *end means trailing text, so "", "abc" and
  // "10x" all give the fallback.
  if (end == buffer || *end != '\0') return fallback;
  // Clamped rather than refused: with min 0 and max 5000, "9000" gives 5000 and "-3" gives 0.
  return value < min ? min : value > max ? max : value;
}

// An exact, case-sensitive match of the whole value, so "state=live" is true and "state=Live" or
// "state=lives" is false; a missing key is false.
bool query_is(const HttpRequest& request, std::string_view key, std::string_view expected) {
  char buffer[16] = {};
  return get_http_var(request.query_string, key, buffer) >= 1 &&
         std::string_view(buffer) == expected;
}

}  // namespace

// Writes one stream object: its summary, then each place on a media server, then its history in
// the order for_each_history yields it. Both the /api/streams reply and stream_entry build their
// entries through this method, so the two always share one layout.
void write_stream(JsonText& json, const StreamRecord& r) {
  json.begin_object()
      .string("name", r.name)
      .string("state", state_name(r.state))
      .begin_object("server")
      .string("address", r.server.caller)
      .string("app", r.server.app)
      .string("host", r.server.tcurl_host)
      .end_object()
      .string("publisher", r.publisher_client_id)
      .string("publisher_addr", r.publisher_addr)
      .number("started", r.started)
      .number("ended", r.ended)
      .number("last_event", r.last_event)
      .integer("viewers", static_cast<std::int64_t>(r.viewer_count()))
      .begin_array("places");
  // Each place has its own publisher, viewers and media figures; unsigned counts are cast because
  // JsonText::integer is given std::int64_t here.
  for (const StreamPlace& p : r.places) {
    json.begin_object()
        .string("server", p.server)
        .string("app", p.app)
        .string("role", role_name(p.role))
        .string("relay_from", p.relay_from)
        .boolean("on_air", p.on_air)
        .boolean("stale", p.stale)
        .boolean("persisted", p.persisted)
        .string("publisher", p.publisher_client_id)
        .string("publisher_addr", p.publisher_addr)
        .number("started", p.started)
        .integer("viewers", static_cast<std::int64_t>(p.viewer_count()))
        .integer("relays", static_cast<std::int64_t>(p.relays))
        .string("video", p.media.video_codec)
        .string("audio", p.media.audio_codec)
        .integer("width", p.media.width)
        .integer("height", p.media.height)
        .number("frame_rate", p.media.frame_rate)
        .integer("bw_in", static_cast<std::int64_t>(p.media.bw_in))
        .integer("bw_out", static_cast<std::int64_t>(p.media.bw_out))
        .end_object();
  }
  json.end_array().begin_array("history");
  // History is only reachable through this callback, which appends to the same open "history"
  // array.
  r.for_each_history([&](const StreamHistoryEntry& h) {
    json.begin_object()
        .number("time", h.time)
        .string("kind", kind_name(h.kind))
        .string("clientid", h.client_id)
        .string("server", h.server)
        .end_object();
  });
  json.end_array().end_object();
}

// Always sends the 200 header block; the refusals in these endpoints go out through send_message
// instead.
void send_json(ApiReply& reply, const JsonText& json) {
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

// A fresh JsonText, so the text is this one stream object alone, with no enclosing reply.
std::string stream_entry(const StreamRecord& record) {
  JsonText json;
  write_stream(json, record);
  return json.text();
}

ConsoleEndpoints::ConsoleEndpoints(MqttPublisher& publisher, const StreamRegistry& registry)
    : publisher_(publisher), registry_(registry) {}

// The broker's totals come from with_broker_snapshot, which takes the reply by move and passes it
// back to the callback together with the snapshot; the overview is written and sent only from
// there.
void ConsoleEndpoints::overview(ApiReply reply, const HttpRequest&) {
  with_broker_snapshot(broker_, std::move(reply), [this](ApiReply answer, BrokerSnapshot broker) {
    write_overview(answer, broker);
  });
}

void ConsoleEndpoints::write_overview(ApiReply& reply, const BrokerSnapshot& broker) {
  const MqttPublisher::Stats pub = publisher_.stats();
  // Uptime runs on the steady clock from started_, which is set when the object is built, so a
  // change to the wall clock does not move it.
  const double uptime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  JsonText json;
  json.begin_object()
      .string("version", kVersion)
      .number("uptime", uptime)
      .begin_object("ports")
      .integer("http", facts_.http_port)
      .integer("mqtt", facts_.mqtt_port)
      .end_object()
      .begin_object("publisher")
      .string("state", pub.connected ? "connected" : "reconnecting")
      .integer("queued", static_cast<std::int64_t>(pub.queued))
      .integer("outbox", static_cast<std::int64_t>(pub.outbox))
      .integer("dropped", static_cast<std::int64_t>(pub.dropped))
      .integer("reconnects", static_cast<std::int64_t>(pub.reconnects))
      .integer("set_aside", static_cast<std::int64_t>(pub.set_aside))
      .boolean("spooled", pub.spooled)
      .integer("spool_events", static_cast<std::int64_t>(pub.spool.events))
      .integer("spool_bytes", static_cast<std::int64_t>(pub.spool.bytes))
      .integer("spool_dropped", static_cast<std::int64_t>(pub.spool.dropped))
      .integer("spool_replayed", static_cast<std::int64_t>(pub.spool.replayed))
      .end_object()
      .begin_object("streams")
      .integer("live", static_cast<std::int64_t>(registry_.live_count()))
      .integer("known", static_cast<std::int64_t>(registry_.size()))
      .integer("viewers", static_cast<std::int64_t>(registry_.viewer_total()))
      .integer("seen", static_cast<std::int64_t>(registry_.streams_seen()))
      .end_object();
  // A server in any state other than up or unreachable counts only towards "known": with 5 known,
  // 3 up and 1 unreachable, the fifth is in neither.
  std::int64_t up = 0, unreachable = 0, refused = 0;
  // server_state is given wall-clock seconds since the epoch, unlike the steady-clock uptime
  // above.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& [id, s] : registry_.servers()) {
    const ServerState state = registry_.server_state(s, now);
    up += state == ServerState::up ? 1 : 0;
    unreachable += state == ServerState::unreachable ? 1 : 0;
  }
  // Counts only the refusals among the events the registry's log still holds, so the figure is
  // bounded by the log's capacity rather than being a lifetime total.
  for (const LoggedStreamEvent& e : registry_.events()) refused += e.refused.empty() ? 0 : 1;
  json.begin_object("media_servers")
      .integer("known", static_cast<std::int64_t>(registry_.servers().size()))
      .integer("up", up)
      .integer("unreachable", unreachable)
      .end_object()
      .integer("admission_refusals", refused);
  // store_ stays null unless attach_store supplied a pool, in which case the "store" member is
  // left out.
  if (store_ != nullptr) {
    // The shared store's health: present only with shared_store set.
    const StoreHealth health = store_->health();
    json.begin_object("store")
        .string("engine", "postgresql")
        .integer("connections", health.connections)
        .integer("connected", health.connected)
        .integer("queued", static_cast<std::int64_t>(health.queued))
        .integer("errors", static_cast<std::int64_t>(health.errors))
        .integer("timeouts", static_cast<std::int64_t>(health.timeouts))
        .integer("unavailable", static_cast<std::int64_t>(health.unavailable))
        .integer("reconnects", static_cast<std::int64_t>(health.reconnects))
        .number("latency_p50_ms", store_latency_quantile_ms(health, 0.5))
        .number("latency_p99_ms", store_latency_quantile_ms(health, 0.99))
        .string("last_error", health.last_error)
        .end_object();
  }
  // Written through the same function as the clients endpoint, so both replies show the broker's
  // totals in the same form.
  write_broker_totals(json, broker.running, broker.totals);
  json.begin_object("events");
  // Loops over every value from 0 to kStreamEventKindCount - 1, keyed by kind_name; this relies on
  // the kinds being numbered contiguously from zero.
  for (int k = 0; k < kStreamEventKindCount; ++k) {
    const auto kind = static_cast<StreamEventKind>(k);
    json.integer(kind_name(kind), static_cast<std::int64_t>(registry_.events_of(kind)));
  }
  json.end_object().begin_array("warnings");
  for (const ConsoleWarning& warning : warnings_) {
    // A warning without an applies function is never shown; one that has it is asked again at each
    // overview, so a warning shows only while its condition holds.
    if (warning.applies && warning.applies()) {
      json.begin_object().string("code", warning.code).string("text", warning.text).end_object();
    }
  }
  json.end_array().end_object();
  send_json(reply, json);
}

void ConsoleEndpoints::streams(ApiReply reply, const HttpRequest& request) {
  const bool live_only = query_is(request, "state", "live");
  // Defaults to kMaxStreams and is clamped to [0, kMaxStreams]; limit=0 lists no stream of this
  // hub, and what is left over is passed on to the other hubs' views.
  std::int64_t left = query_integer(request, "limit", kMaxStreams, 0, kMaxStreams);
  JsonText json;
  json.begin_object()
      .integer("live", static_cast<std::int64_t>(registry_.live_count()))
      .integer("known", static_cast<std::int64_t>(registry_.size()))
      .begin_array("streams");
  registry_.for_each_stream([&](const StreamRecord& r) {
    // for_each_stream cannot be stopped early, so once the limit is spent the callback returns at
    // once for the remaining streams.
    if (left <= 0 || (live_only && r.state != StreamState::live)) return;
    write_stream(json, r);
    --left;
  });
  // The other hubs' streams follow, each marked with its hub.
  if (hub_views_ != nullptr) hub_views_->write_streams(json, live_only, left);
  json.end_array().end_object();
  send_json(reply, json);
}

void ConsoleEndpoints::events(ApiReply reply, const HttpRequest& request) {
  const auto& log = registry_.events();
  // Defaults to 100 and is at most the log's capacity, so a larger limit simply returns the whole
  // log.
  const auto limit = static_cast<std::size_t>(query_integer(
      request, "limit", 100, 0, static_cast<std::int64_t>(registry_.limits().event_log_capacity)));
  // Starts at the last limit entries: with 250 events and limit 100, first is 150.
  std::size_t first = log.size() > limit ? log.size() - limit : 0;
  // ?after=<seq>: only the events since that one, for a page that already holds the rest.
  const auto after = query_integer(request, "after", 0, 0, INT64_MAX);
  // after=0 is the fallback and also the smallest allowed value, so it means the parameter was not
  // given.
  if (after > 0) {
    // upper_bound assumes the log is in ascending sequence order; newer is the first event whose
    // sequence exceeds after.
    const auto newer = std::upper_bound(
        log.begin(), log.end(), static_cast<std::uint64_t>(after),
        [](std::uint64_t seq, const LoggedStreamEvent& e) { return seq < e.sequence; });
    // The later start wins, so the limit still caps the page: with sequences 101 to 350 held at
    // indexes 0 to 249 and limit 100, after=300 starts at index 200 and returns 50 events.
    first = std::max(first, static_cast<std::size_t>(newer - log.begin()));
  }
  JsonText json;
  json.begin_object().begin_array("events");
  // Oldest first, newest last, in the log's own order.
  for (std::size_t i = first; i < log.size(); ++i) {
    const LoggedStreamEvent& e = log[i];
    json.begin_object()
        .integer("seq", static_cast<std::int64_t>(e.sequence))
        .number("time", e.time)
        .string("route", route_name(e.route))
        .string("kind", kind_name(e.kind))
        .string("call", e.call)
        .string("name", e.name)
        .string("clientid", e.client_id)
        .string("tcurl", e.tcurl)
        .string("app", e.app)
        .string("addr", e.addr)
        .string("server", e.caller)
        .string("media_server", e.server)
        .string("client", e.server.empty() ? e.client_id : e.server + "#" + e.client_id)
        .string("refused", e.refused)
        .end_object();
  }
  // The capacity is included so that the page knows how many events the log can hold at most.
  json.end_array()
      .integer("capacity", static_cast<std::int64_t>(registry_.limits().event_log_capacity))
      .end_object();
  send_json(reply, json);
}

void ConsoleEndpoints::whoami(ApiReply reply, const HttpRequest&, const CallerLogin& caller) {
  JsonText json;
  // Role and user come from the caller's login and are always present; the members added below
  // depend on the session or token.
  json.begin_object().string("user", caller.who.user).string("role", role_name(caller.who.role));
  // A session that must first replace the default password may still learn who it is (its row
  // lets it in), so that the page can name it; it can do nothing else.
  if (caller.session != nullptr && caller.session->password_change_required) {
    json.boolean("password_change_required", true);
  }
  // A nonzero token_id means the request came in with a token, whose id is reported.
  if (caller.who.token_id != 0) json.integer("token", caller.who.token_id);
  // A zero previous_sign_in means there is no earlier sign-in to report, so the member is omitted.
  if (caller.session != nullptr && caller.session->previous_sign_in != 0) {
    json.integer("last_sign_in", caller.session->previous_sign_in);
  }
  json.end_object();
  send_json(reply, json);
}

}  // namespace veltrane
