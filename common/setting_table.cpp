// The settings table's rows, and reading them.
#include "common/setting_table.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <type_traits>

#include "common/log.h"
#include "common/settings.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

// The field of HubSettings a row fills.
#define VELTRANE_FIELD(path)     \
  [](HubSettings & s) -> auto& { \
    return s.path;               \
  }

// Check of admission_store_outage: nullptr only for exactly "refuse" or "allow", compared case by
// case, so "Refuse" fails. apply runs it on the given text, and for texts a given empty value is
// not replaced by the default, so "admission_store_outage =" fails too. The returned words follow
// the value in the error line.
const char* outage_policy_problem(std::string_view text) {
  return text == "refuse" || text == "allow" ? nullptr : "is not refuse or allow";
}

// Upper bound of the byte settings: 2 to the 40th, that is 1,099,511,627,776 bytes.
constexpr std::int64_t kTerabyte = std::int64_t{1} << 40;
// Upper bound of the count settings and alert thresholds: one hundred million.
constexpr std::int64_t kMost = 100'000'000;

// Grouped as veltrane.conf and docs/OPERATING.md list them.
constexpr std::array kSettings = {
    // Where the hub keeps its data and finds its front end.
    SettingRow{"data_dir", "", 0, 0, "the folder of data.db; empty: the working folder",
               VELTRANE_FIELD(data_dir)},
    SettingRow{"www_dir", "./www", 0, 0, "the folder of the browser front end",
               VELTRANE_FIELD(web.www_dir)},
    SettingRow{"log_level", "notice", 0, 0,
               "the lines printed: a level for every area, then areas with their own",
               VELTRANE_FIELD(log_level), log_levels_problem},
    // HTTPS and MQTT over TLS.
    SettingRow{"https_port", "0", 0, 65535, "the HTTPS listener's port; 0: none",
               VELTRANE_FIELD(web.https_port)},
    SettingRow{"tls_cert_file", "", 0, 0, "the certificate (PEM) of every TLS listener",
               VELTRANE_FIELD(tls.cert_file)},
    SettingRow{"tls_key_file", "", 0, 0, "its private key (PEM, unencrypted)",
               VELTRANE_FIELD(tls.key_file)},
    SettingRow{"mqtt_tls_port", "0", 0, 65535, "the broker's MQTT over TLS port; 0: none",
               VELTRANE_FIELD(broker.tls_port)},
    // The MQTT login when -u is not given.
    SettingRow{"mqtt_user", "", 0, 0, "the MQTT user name the broker requires",
               VELTRANE_FIELD(broker.login.user)},
    SettingRow{"mqtt_password", "", 0, 0, "its password", VELTRANE_FIELD(broker.login.password)},
    SettingRow{"mqtt_password_file", "", 0, 0, "a file whose first line is the password",
               VELTRANE_FIELD(broker.login.password_file)},
    // Stream-event callers.
    SettingRow{"stream_events_allow", "", 0, 0, "CIDR blocks that may post stream events",
               VELTRANE_FIELD(streams.events_allow)},
    SettingRow{"stream_events_token", "", 0, 0,
               "the secret the callbacks carry as ?token=", VELTRANE_FIELD(streams.events_token)},
    // Browser names and HTTPS headers.
    SettingRow{"http_host_names", "", 0, 0, "names by which browsers reach the hub",
               VELTRANE_FIELD(web.host_names)},
    SettingRow{"https_hsts_max_age", "31536000", 0, 2 * 31'536'000,
               "max-age of Strict-Transport-Security on HTTPS answers",
               VELTRANE_FIELD(web.hsts_max_age_seconds)},
    SettingRow{"stream_admission", "off", 0, 0, "stream keys and redirects",
               VELTRANE_FIELD(streams.admission)},
    // Several hubs on one shared store.
    SettingRow{"shared_store", "", 0, 0,
               "a PostgreSQL connection string or URI, without a password; empty: data.db alone",
               VELTRANE_FIELD(store.conninfo)},
    SettingRow{"shared_store_connections", "4", 1, 64, "connections to the shared store",
               VELTRANE_FIELD(store.connections)},
    SettingRow{"shared_store_hub_expiry_seconds", "15", 3, 3600,
               "a hub silent this long loses its publishers in the shared store",
               VELTRANE_FIELD(store.hub_expiry_seconds)},
    SettingRow{"admission_store_budget_ms", "200", 10, 10000,
               "longest wait of a publish decision for the shared store",
               VELTRANE_FIELD(streams.admission_budget_ms)},
    SettingRow{"admission_store_outage", "refuse", 0, 0,
               "the decision when the shared store did not answer in time: refuse or allow",
               VELTRANE_FIELD(streams.admission_outage), outage_policy_problem},
    // Publishing into an external MQTT cluster.
    SettingRow{"publisher_servers", "", 0, 0, "external MQTT brokers, comma-separated",
               VELTRANE_FIELD(publisher.servers)},
    SettingRow{"publisher_ca_file", "", 0, 0, "the CA of the ssl:// brokers",
               VELTRANE_FIELD(publisher.ca_file)},
    SettingRow{"publisher_user", "", 0, 0, "the user name at the external brokers",
               VELTRANE_FIELD(publisher.login.user)},
    SettingRow{"publisher_password", "", 0, 0, "its password",
               VELTRANE_FIELD(publisher.login.password)},
    SettingRow{"publisher_password_file", "", 0, 0, "a file whose first line is the password",
               VELTRANE_FIELD(publisher.login.password_file)},
    SettingRow{"publisher_client_id", "", 0, 0, "the client id at the external brokers",
               VELTRANE_FIELD(publisher.client_id)},
    SettingRow{"publisher_window", "100", 1, 10000,
               "events on their way to the broker unacknowledged at once",
               VELTRANE_FIELD(publisher.window)},
    SettingRow{"embedded_broker", "on", 0, 0, "off: no broker of its own",
               VELTRANE_FIELD(publisher.embedded_broker)},
    // The event spool.
    SettingRow{"event_spool", "on", 0, 0, "the durable event spool",
               VELTRANE_FIELD(publisher.spool)},
    SettingRow{"event_spool_folder", "", 0, 0, "the spool's folder; unset: spool in data_dir",
               VELTRANE_FIELD(publisher.spool_folder)},
    SettingRow{"event_spool_sync_ms", "100", 0, 10000,
               "longest wait of a written event for its flush to the disk",
               VELTRANE_FIELD(publisher.spool_sync_ms)},
    SettingRow{"event_spool_max_mb", "2048", 1, 1 << 20, "the spool's bound in MiB",
               VELTRANE_FIELD(publisher.spool_max_mb)},
    SettingRow{"event_spool_min_free_mb", "512", 0, 1 << 20, "disk space the spool leaves free",
               VELTRANE_FIELD(publisher.spool_min_free_mb)},
    // The stream registry and /metrics.
    SettingRow{"stream_registry_capacity", "10000", 1, 1'000'000, "streams kept in the registry",
               VELTRANE_FIELD(streams.registry_capacity)},
    SettingRow{"stream_retention_seconds", "600", 0, 7 * 86400,
               "how long an ended stream stays listed", VELTRANE_FIELD(streams.retention_seconds)},
    SettingRow{"stream_event_log_capacity", "1000", 1, 100'000, "events kept for /api/events",
               VELTRANE_FIELD(streams.event_log_capacity)},
    SettingRow{"metrics_token", "", 0, 0, "the bearer token of /metrics; unset: /metrics off",
               VELTRANE_FIELD(streams.metrics_token)},
    SettingRow{"audit_log_capacity", "100000", 100, 10'000'000,
               "audit log entries kept in data.db; past it the oldest go first",
               VELTRANE_FIELD(accounts.audit_log_capacity)},
    SettingRow{"mqtt_max_logins", "10000", 1, 1'000'000, "MQTT logins kept in data.db",
               VELTRANE_FIELD(accounts.mqtt_max_logins)},
    // Media servers.
    SettingRow{"media_servers", "", 0, 0, "the declared media servers",
               VELTRANE_FIELD(media.servers)},
    SettingRow{"media_poll_seconds", "5", 1, 300, "how often each statistics page is polled",
               VELTRANE_FIELD(media.poll_seconds)},
    SettingRow{"media_poll_timeout_ms", "2000", 100, 60000,
               "a poll's or control call's whole exchange", VELTRANE_FIELD(media.poll_timeout_ms)},
    SettingRow{"media_stats_max_bytes", "33554432", 4096, std::int64_t{1} << 30,
               "the largest statistics page read", VELTRANE_FIELD(media.stats_max_bytes)},
    SettingRow{"media_update_seconds", "5", 1, 3600, "the media servers' notify_update_timeout",
               VELTRANE_FIELD(media.update_seconds)},
    SettingRow{"media_stale_intervals", "3", 1, 100,
               "update intervals without a refresh before a stream or viewer is stale",
               VELTRANE_FIELD(media.stale_intervals)},
    // The views of the fleet exchanged through the cluster.
    SettingRow{"hub_id", "", 0, 0, "this hub's name in the fleet",
               VELTRANE_FIELD(hub_views.hub_id)},
    SettingRow{"hub_view_seconds", "2", 0, 60, "how often the hub publishes its view; 0: never",
               VELTRANE_FIELD(hub_views.period_seconds)},
    SettingRow{"hub_view_expiry_seconds", "10", 2, 600, "how long a silent hub's view stays",
               VELTRANE_FIELD(hub_views.expiry_seconds)},
    SettingRow{"hub_view_max_kb", "512", 16, 16384, "the largest view sent or taken, in KiB",
               VELTRANE_FIELD(hub_views.max_kb)},
    // The history and the alerts.
    SettingRow{"history_interval_seconds", "10", 1, 60,
               "seconds between two samples of the history",
               VELTRANE_FIELD(monitor.history_interval_seconds)},
    SettingRow{"alert_media_server_unreachable", "on", 0, 0,
               "alert while a media server is unreachable",
               VELTRANE_FIELD(monitor.media_server_unreachable)},
    SettingRow{"alert_stream_stale", "on", 0, 0, "alert while a stream on air is stale",
               VELTRANE_FIELD(monitor.stream_stale)},
    SettingRow{"alert_publisher_backlog", "1000", 0, kMost,
               "alert while more events wait for the broker; 0: off",
               VELTRANE_FIELD(monitor.publisher_backlog)},
    SettingRow{"alert_publisher_down_seconds", "30", 0, 86400,
               "alert once the publisher has had no broker connection this long; 0: off",
               VELTRANE_FIELD(monitor.publisher_down_seconds)},
    SettingRow{"alert_refusals_per_minute", "20", 0, kMost,
               "alert while admission refused more in the last minute; 0: off",
               VELTRANE_FIELD(monitor.refusals_per_minute)},
    SettingRow{"alert_broker_drops_per_minute", "1", 0, kMost,
               "alert while the broker dropped this many messages in the last minute; 0: off",
               VELTRANE_FIELD(monitor.broker_drops_per_minute)},
    SettingRow{"alert_spool_percent", "80", 0, 100,
               "alert while the spool holds this share of its bound; 0: off",
               VELTRANE_FIELD(monitor.spool_percent)},
    SettingRow{"alert_disk_free_mb", "1024", 0, kMost,
               "alert while the data folder's disk has less free space in MiB; 0: off",
               VELTRANE_FIELD(monitor.disk_free_mb)},
    SettingRow{"alert_webhook_url", "", 0, 0, "an http:// URL each alert change is POSTed to",
               VELTRANE_FIELD(monitor.webhook_url)},
    SettingRow{"alert_webhook_timeout_ms", "5000", 100, 60000, "one POST's whole exchange",
               VELTRANE_FIELD(monitor.webhook_timeout_ms)},
    SettingRow{"alert_webhook_retries", "3", 0, 10, "tries after a failed POST",
               VELTRANE_FIELD(monitor.webhook_retries)},
    // The broker's bounds.
    SettingRow{"mqtt_sys_interval", "10", 0, 86400, "seconds between $SYS rounds; 0: none",
               VELTRANE_FIELD(broker.sys_interval_seconds)},
    SettingRow{"mqtt_max_topic_length", "1024", 1, 65535, "longest topic or filter in bytes",
               VELTRANE_FIELD(broker.max_topic_length)},
    SettingRow{"mqtt_max_topic_levels", "32", 1, 65535, "most levels of a topic or filter",
               VELTRANE_FIELD(broker.max_topic_levels)},
    SettingRow{"mqtt_max_subscriptions_per_client", "1000", 1, 1'000'000,
               "most subscriptions of one client",
               VELTRANE_FIELD(broker.max_subscriptions_per_client)},
    SettingRow{"mqtt_max_retained_messages", "1000000", 0, kMost, "most retained messages",
               VELTRANE_FIELD(broker.max_retained_messages)},
    SettingRow{"mqtt_max_retained_bytes", "268435456", 0, kTerabyte,
               "bytes of all retained messages", VELTRANE_FIELD(broker.max_retained_bytes)},
    // At least what one queued message counts (mqtt::kQueueEntryOverhead).
    SettingRow{"mqtt_max_queued_bytes_per_session", "33554432", 64, kTerabyte,
               "bytes waiting for one session",
               VELTRANE_FIELD(broker.max_queued_bytes_per_session)},
    SettingRow{"mqtt_max_queued_bytes_total", "536870912", 64, kTerabyte,
               "bytes waiting for all sessions", VELTRANE_FIELD(broker.max_queued_bytes_total)},
    SettingRow{"mqtt_max_sessions", "100000", 0, kMost, "sessions in all; 0: no bound",
               VELTRANE_FIELD(broker.max_sessions)},
    SettingRow{"mqtt_max_sessions_per_address", "10000", 0, kMost,
               "sessions made from one address; 0: no bound",
               VELTRANE_FIELD(broker.max_sessions_per_address)},
    // At least what one subscription counts (mqtt::kSubscriptionOverhead).
    SettingRow{"mqtt_max_subscription_bytes_total", "67108864", 128, kTerabyte,
               "bytes of all sessions' subscriptions",
               VELTRANE_FIELD(broker.max_subscription_bytes_total)},
    SettingRow{"mqtt_session_expiry_seconds", "86400", 0, std::int64_t{10} * 365 * 86400,
               "an absent client's persistent session is removed after this long; 0: never",
               VELTRANE_FIELD(broker.session_expiry_seconds)},
    // At most mqtt::MqttSession::kMaxWindow: sixteen windows of packet ids stay under 65,535.
    SettingRow{"mqtt_max_inflight", "400", 1, 4095,
               "QoS 1 and 2 messages sent to one client and not yet acknowledged",
               VELTRANE_FIELD(broker.max_inflight)},
    // The broker's log.
    SettingRow{"mqtt_persistence", "on", 0, 0,
               "retained messages and persistent sessions kept on disk",
               VELTRANE_FIELD(broker.persistence)},
    SettingRow{"mqtt_persistence_folder", "", 0, 0,
               "the broker log's folder; unset: mqtt in data_dir",
               VELTRANE_FIELD(broker.persistence_folder)},
    SettingRow{"mqtt_persistence_sync_ms", "100", 0, 10000,
               "longest wait of a written change for its flush to the disk",
               VELTRANE_FIELD(broker.persistence_sync_ms)},
    // Connection caps; unset: shares of the open-file limit.
    SettingRow{"mqtt_max_connections", "", 0, kMost, "MQTT connections in all; 0: no cap",
               VELTRANE_FIELD(broker.caps.max_connections)},
    SettingRow{"mqtt_max_connections_per_address", "", 0, kMost,
               "MQTT connections from one address",
               VELTRANE_FIELD(broker.caps.max_connections_per_address)},
    SettingRow{"http_max_connections", "", 0, kMost, "HTTP connections in all; 0: no cap",
               VELTRANE_FIELD(web.caps.max_connections)},
    SettingRow{"http_max_connections_per_address", "", 0, kMost,
               "HTTP connections from one address",
               VELTRANE_FIELD(web.caps.max_connections_per_address)},
};

#undef VELTRANE_FIELD

// Evaluated at compile time by the static_assert below. It compares each pair of names once (i
// against every later j), so two rows with one name fail the build; find_setting would otherwise
// only ever return the first of them. Per row it checks the default's form by which target
// alternative the row holds. A plain whole number needs a non-empty default, while an optional
// whole number (the connection caps) may have none.
constexpr bool rows_are_consistent() {
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    for (std::size_t j = i + 1; j < kSettings.size(); ++j) {
      if (kSettings[i].name == kSettings[j].name) return false;
    }
    // A whole number's default lies in its range; a required one has a default.
    const SettingRow& row = kSettings[i];
    // Only the std::int64_t& alternative is tested here. apply parses such a field's default
    // whenever the value is empty, so an empty default would make every empty or unset value stop
    // start-up.
    if (std::holds_alternative<std::int64_t& (*)(HubSettings&)>(row.target) && row.fallback.empty())
      return false;
    // A flag's default must be spelled exactly "on" or "off", though on_or_off also accepts "1",
    // "true", "yes" and their opposites in any case.
    if (std::holds_alternative<bool& (*)(HubSettings&)>(row.target) && row.fallback != "on" &&
        row.fallback != "off")
      return false;
  }
  return true;
}
static_assert(rows_are_consistent());

// Parses base 10 with std::from_chars, which allows a leading '-' but no '+' or blanks. The whole
// text must be consumed, and a number beyond std::int64_t fails with result_out_of_range. For
// example, "1e3" stops at 'e' so end falls short and nullopt comes back. "70000" for https_port (0
// to 65535) parses but exceeds max, and "" fails because no digits are read.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < min || number > max) {
    return std::nullopt;
  }
  return number;
}

// Case-insensitive through ascii_iequals against four spellings each way, so "ON", "Yes" and "1"
// give true and "FALSE" gives false. Any other text, such as "enabled", gives nullopt.
std::optional<bool> on_or_off(std::string_view text) {
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (ascii_iequals(text, yes)) return true;
  }
  for (const char* no : {"0", "false", "no", "off"}) {
    if (ascii_iequals(text, no)) return false;
  }
  return std::nullopt;
}

// Puts value (or, when unset, the row's default) into the row's field; false after the line.
bool apply(const SettingRow& row, const std::optional<std::string>& value, HubSettings& out) {
  // For numbers and flags an empty value ("key =") counts as unset.
  const bool given = value.has_value();
  // The view points into the caller's value or into the table's constant default, and both outlive
  // this call. A given empty value stays empty here, so each branch below decides for itself
  // whether emptiness means the default.
  const std::string_view text = given ? std::string_view(*value) : row.fallback;
  // Prints the one line for a number that fails parsing or the row's range, naming the text and
  // the bounds, and returns false so a branch can return its result directly. Both whole-number
  // branches use it.
  const auto bad_number = [&] {
    log_line(LogLevel::error, LogArea::settings,
             "Setting %.*s = \"%s\" is not a whole number from %lld to %lld; start-up stopped.",
             static_cast<int>(row.name.size()), row.name.data(), log_safe(text).c_str(),
             static_cast<long long>(row.min), static_cast<long long>(row.max));
    return false;
  };
  // std::visit calls the generic lambda with whichever accessor the row holds, and each of the
  // five alternatives instantiates it once. The if constexpr chain keeps only the branch matching
  // the field's type, so a row can never write a value of the wrong type.
  return std::visit(
      [&](auto field) {
        using Field = std::remove_reference_t<decltype(field(out))>;
        if constexpr (std::is_same_v<Field, std::int64_t>) {
          // An empty given text falls back to the default, so "mqtt_max_inflight =" yields 400.
          // Given values meet the range: "shared_store_connections = 0" fails against 1 to 64 and
          // stops start-up.
          const auto number = whole_number(text.empty() ? row.fallback : text, row.min, row.max);
          if (!number) return bad_number();
          field(out) = *number;
        } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
          // An empty or unset value leaves the field as HubSettings holds it; for the connection
          // caps, whose default is empty, that is the unset case. A given number is range-checked
          // like a plain one.
          if (text.empty()) return true;
          const auto number = whole_number(text, row.min, row.max);
          if (!number) return bad_number();
          field(out) = *number;
        } else if constexpr (std::is_same_v<Field, bool>) {
          // As for whole numbers, an empty value takes the row's default. The static_assert keeps
          // that default at "on" or "off", so parsing it here succeeds.
          const auto flag = on_or_off(text.empty() ? row.fallback : text);
          if (!flag) {
            log_line(LogLevel::error, LogArea::settings,
                     "Setting %.*s = \"%s\" is not on or off; start-up stopped.",
                     static_cast<int>(row.name.size()), row.name.data(), log_safe(text).c_str());
            return false;
          }
          field(out) = *flag;
        } else if constexpr (std::is_same_v<Field, std::string>) {
          // Texts take the given value as it is, even when empty: "www_dir =" stores an empty
          // folder rather than "./www", and only an unset key gets the default. The row's check,
          // when it has one, sees that same text (default included) before anything is stored.
          if (row.check != nullptr) {
            if (const char* problem = row.check(text)) {
              log_line(LogLevel::error, LogArea::settings,
                       "Setting %.*s = \"%s\" %s; start-up stopped.",
                       static_cast<int>(row.name.size()), row.name.data(), log_safe(text).c_str(),
                       problem);
              return false;
            }
          }
          // Copies, since the view refers to memory owned by the caller or by the table.
          field(out) = std::string(text);
        } else {
          // An optional text is set by any value, also an empty one.
          if (given) {
            // A given value is stored as it is, so an empty one leaves the field holding an empty
            // string rather than nothing.
            field(out) = *value;
          } else if (!row.fallback.empty()) {
            // Unset: the default when the row has one; with an empty default the field keeps what
            // HubSettings gave it.
            field(out) = std::string(row.fallback);
          }
        }
        // Reached by every branch that stored a value or deliberately left the field alone.
        return true;
      },
      row.target);
}

}  // namespace

// The rows in table order, as one span over the constant array, which lives for the whole program.
std::span<const SettingRow> setting_table() {
  return kSettings;
}

// Linear search by exact, case-sensitive name. The table is only searched at start-up, and the
// static_assert keeps names unique, so the first match is the only one.
const SettingRow* find_setting(std::string_view name) {
  for (const SettingRow& row : kSettings) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// First rejects any key the file set that no row names, with where it came from (the file path or
// the overriding variable), before a single value is applied. Only keys in sources() are checked,
// so an environment variable whose key no row names is never seen.
std::optional<HubSettings> read_hub_settings(const Settings& source) {
  for (const auto& [key, where] : source.sources()) {
    if (find_setting(key) == nullptr) {
      log_line(LogLevel::error, LogArea::settings,
               "Setting %s (from %s) is not known; start-up stopped.", log_safe(key).c_str(),
               log_safe(where).c_str());
      return std::nullopt;
    }
  }
  // Starts from HubSettings' own initial values; each row then overwrites its field or, for unset
  // optional fields, leaves it.
  HubSettings settings;
  // Rows are applied in table order, and the first bad value returns at once. So only one error
  // line is printed, and no half-filled HubSettings reaches the caller.
  for (const SettingRow& row : kSettings) {
    // text() gives the file's value (or its environment override), else the environment's, else
    // nullopt, which apply turns into the row's default.
    if (!apply(row, source.text(row.name), settings)) return std::nullopt;
  }
  return settings;
}

// An empty data_dir gives the bare file name, resolved against the working folder. Otherwise
// std::filesystem joins the two: data_dir "/srv/hub" and "data.db" give "/srv/hub/data.db", with
// the platform's separator.
std::string data_file_path(const HubSettings& settings, std::string_view file_name) {
  if (settings.data_dir.empty()) return std::string(file_name);
  return (std::filesystem::path(settings.data_dir) / file_name).string();
}

}  // namespace veltrane
