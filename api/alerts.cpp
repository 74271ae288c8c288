// The rules' conditions, the firing and resolving of alerts, and their JSON.
#include "api/alerts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "web/json_text.h"
#include "common/hub_settings.h"

namespace veltrane {

namespace {

// Rule names as they appear in Alert.rule, in the fired_ keys and in rule_names.
constexpr std::string_view kUnreachable = "media_server_unreachable";
constexpr std::string_view kStale = "stream_stale";
constexpr std::string_view kBacklog = "publisher_backlog";
constexpr std::string_view kDisconnected = "publisher_disconnected";
constexpr std::string_view kRefusals = "admission_refusals";
constexpr std::string_view kDrops = "broker_drops";
constexpr std::string_view kSpool = "spool_near_bound";
constexpr std::string_view kDisk = "disk_space_low";

#ifdef _WIN32
// The format attribute lets the compiler check each pattern against its arguments; on Windows
// gnu_printf applies the GNU rules to %zu and %llu.
__attribute__((format(gnu_printf, 1, 2)))
#else
__attribute__((format(printf, 1, 2)))
#endif
std::string
format(const char* pattern, ...) {
  char buffer[512];
  std::va_list args;
  va_start(args, pattern);
  // vsnprintf returns the length the full text would need, which may exceed the buffer. Clamping
  // to 511 keeps the copy within what was written, and a negative result gives an empty string.
  const int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, 511)));
}

// Every alert is written with the same keys; state comes from firing(), and the id is written as a
// signed 64-bit integer.
void write_alert(JsonText& json, const Alert& a) {
  json.begin_object()
      .integer("id", static_cast<std::int64_t>(a.id))
      .string("rule", a.rule)
      .string("subject", a.subject)
      .string("state", a.firing() ? "firing" : "resolved")
      .number("started", a.started)
      .number("resolved", a.resolved)
      .string("message", a.message)
      .end_object();
}

}  // namespace

// Copies the monitor settings, widening each number. A numeric rule set to 0 is off, because
// conditions fires each of them only when its threshold is above 0.
AlertRules AlertRules::from_settings(const MonitorSettings& s) {
  AlertRules r;
  r.media_server_unreachable = s.media_server_unreachable;
  r.stream_stale = s.stream_stale;
  r.publisher_backlog = static_cast<std::uint64_t>(s.publisher_backlog);
  r.publisher_down_seconds = static_cast<double>(s.publisher_down_seconds);
  r.refusals_per_minute = static_cast<double>(s.refusals_per_minute);
  r.broker_drops_per_minute = static_cast<double>(s.broker_drops_per_minute);
  r.spool_percent = static_cast<std::uint64_t>(s.spool_percent);
  r.disk_free_mb = static_cast<std::uint64_t>(s.disk_free_mb);
  return r;
}

std::string alert_json(const Alert& alert) {
  JsonText json;
  write_alert(json, alert);
  return json.text();
}

// Built once, on first call, in a fixed order.
const std::vector<std::string_view>& AlertBook::rule_names() {
  static const std::vector<std::string_view> names = {kUnreachable, kStale, kBacklog, kDisconnected,
                                                      kRefusals,    kDrops, kSpool,   kDisk};
  return names;
}

// Yields one Condition per problem that holds now; evaluate identifies alerts by rule and subject
// together. Only unreachable servers get a subject, so every other rule yields at most one
// condition, with an empty subject.
std::vector<AlertBook::Condition> AlertBook::conditions(const AlertFacts& f) const {
  std::vector<Condition> out;
  if (rules_.media_server_unreachable) {
    for (std::size_t i = 0; i < f.unreachable_servers.size(); ++i) {
      // Errors pair with servers by index. A server without one gets "", and its message ends in a
      // plain full stop.
      const std::string& error = i < f.unreachable_errors.size() ? f.unreachable_errors[i] : "";
      out.push_back({std::string(kUnreachable), f.unreachable_servers[i],
                     "Media server " + f.unreachable_servers[i] + " is unreachable" +
                         (error.empty() ? "." : ": " + error + ".")});
    }
  }
  if (rules_.stream_stale && !f.stale_streams.empty()) {
    std::string names;
    // Names at most kStreamsNamed streams and then appends ", …", while n still counts them all.
    for (std::size_t i = 0; i < f.stale_streams.size() && i < kStreamsNamed; ++i) {
      names += (i > 0 ? ", " : "") + f.stale_streams[i];
    }
    if (f.stale_streams.size() > kStreamsNamed) names += ", …";
    const std::size_t n = f.stale_streams.size();
    out.push_back({std::string(kStale), "",
                   format("%zu %s stale (no fresh report from its media server): %s.", n,
                          n == 1 ? "stream is" : "streams are", names.c_str())});
  }
  // Fires strictly above the threshold, so a backlog equal to it does not fire. The disconnect and
  // drop rules use >=, so reaching their threshold fires.
  if (rules_.publisher_backlog > 0 && f.publisher_backlog > rules_.publisher_backlog) {
    out.push_back({std::string(kBacklog), "",
                   format("%llu events wait for the broker (alert above %llu).",
                          static_cast<unsigned long long>(f.publisher_backlog),
                          static_cast<unsigned long long>(rules_.publisher_backlog))});
  }
  if (rules_.publisher_down_seconds > 0 &&
      f.publisher_down_seconds >= rules_.publisher_down_seconds) {
    out.push_back({std::string(kDisconnected), "",
                   format("The event publisher has had no broker connection for %.0f s.",
                          rules_.publisher_down_seconds)});
  }
  if (rules_.refusals_per_minute > 0 && f.refusals_last_minute > rules_.refusals_per_minute) {
    out.push_back({std::string(kRefusals), "",
                   format("%.0f admission refusals in the last minute (alert above %.0f).",
                          f.refusals_last_minute, rules_.refusals_per_minute)});
  }
  if (rules_.broker_drops_per_minute > 0 &&
      f.broker_drops_last_minute >= rules_.broker_drops_per_minute) {
    out.push_back({std::string(kDrops), "",
                   format("The broker dropped %.0f messages for its clients in the last minute.",
                          f.broker_drops_last_minute)});
  }
  // Compared as spool_bytes*100 >= max*percent to stay in integers. For example, with a 1000 MiB
  // bound and percent 90, 900 MiB fires.
  if (rules_.spool_percent > 0 && f.spooled && f.spool_max_bytes > 0 &&
      f.spool_bytes * 100 >= f.spool_max_bytes * rules_.spool_percent) {
    out.push_back({std::string(kSpool), "",
                   format("The event spool holds %llu MiB of its %llu MiB bound.",
                          static_cast<unsigned long long>(f.spool_bytes >> 20),
                          static_cast<unsigned long long>(f.spool_max_bytes >> 20))});
  }
  // An unknown free space (nullopt) never fires. The threshold in MiB is shifted to bytes: 500
  // becomes 524288000.
  if (rules_.disk_free_mb > 0 && f.disk_free_bytes &&
      *f.disk_free_bytes < rules_.disk_free_mb << 20) {
    out.push_back(
        {std::string(kDisk), "",
         format("Only %llu MiB are free on the data folder's disk (alert below %llu MiB).",
                static_cast<unsigned long long>(*f.disk_free_bytes >> 20),
                static_cast<unsigned long long>(rules_.disk_free_mb))});
  }
  // Keeps the first kMaxFiring conditions in the order above, so the later rules are the ones
  // dropped.
  if (out.size() > kMaxFiring) out.resize(kMaxFiring);
  return out;
}

// Compares the conditions now holding with firing_ and returns what changed: resolved alerts
// first, then newly fired ones. A condition that still holds reports no change.
std::vector<Alert> AlertBook::evaluate(const AlertFacts& facts, double now) {
  const std::vector<Condition> holding = conditions(facts);
  std::vector<Alert> changes;
  auto same = [](const Alert& a, const Condition& c) {
    return a.rule == c.rule && a.subject == c.subject;
  };
  // Resolved: firing alerts whose condition is gone.
  for (auto it = firing_.begin(); it != firing_.end();) {
    const bool holds = std::any_of(holding.begin(), holding.end(),
                                   [&](const Condition& c) { return same(*it, c); });
    if (holds) {
      ++it;
      continue;
    }
    // The resolved copy goes into both changes and history_. history_ keeps at most
    // kHistoryCapacity entries, dropping the oldest.
    it->resolved = now;
    changes.push_back(*it);
    history_.push_back(std::move(*it));
    if (history_.size() > kHistoryCapacity) history_.pop_front();
    it = firing_.erase(it);
  }
  // Fired: conditions without an alert; a firing one takes the condition's current words.
  for (const Condition& c : holding) {
    auto found =
        std::find_if(firing_.begin(), firing_.end(), [&](const Alert& a) { return same(a, c); });
    if (found != firing_.end()) {
      // A still-firing alert keeps its id and start time but takes the new words (a new stale
      // count, say); this is not reported as a change.
      found->message = c.message;
      continue;
    }
    // Caps firing_ at kMaxFiring; conditions past that point are neither fired nor reported.
    if (firing_.size() >= kMaxFiring) break;
    // Each fired alert takes the next id, one more than the last.
    Alert alert{next_id_++, c.rule, c.subject, c.message, now, 0};
    // Counts firings per rule; resolving an alert does not decrease the count.
    ++fired_[alert.rule];
    changes.push_back(alert);
    firing_.push_back(std::move(alert));
  }
  return changes;
}

std::string AlertBook::json() const {
  JsonText json;
  json.begin_object().begin_array("firing");
  for (const Alert& a : firing_) write_alert(json, a);
  json.end_array().begin_array("history");
  // Writes history newest first; firing alerts keep the order in which they fired.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) write_alert(json, *it);
  json.end_array().end_object();
  return json.text();
}

}  // namespace veltrane
