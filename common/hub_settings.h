// The operator's settings as typed values, one struct for each part that uses them. The settings
// table (common/setting_table.cpp) fills them once at start-up, every key in its row with its
// default, bounds and meaning; each part receives its own struct and reads no key by name.
//
// Plain values: filled on the main thread before anything starts, then copied or only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// A protocol's connection caps; unset: a share of the open-file limit (default_connection_limits).
struct ConnectionCapSettings {
  std::optional<std::int64_t> max_connections;
  std::optional<std::int64_t> max_connections_per_address;
};

// A login at an MQTT broker: the user name, and the password given itself or in a file.
struct MqttLoginSettings {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> password_file;
};

// The certificate and key of every TLS listener.
struct TlsSettings {
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
};

// The web server: its front end, HTTPS and connection caps.
struct WebSettings {
  std::string www_dir;
  std::int64_t https_port = 0;  // 0: no HTTPS listener
  std::int64_t hsts_max_age_seconds = 0;
  std::string host_names;  // http_host_names, as written
  ConnectionCapSettings caps;
};

// The embedded broker's listeners and bounds.
struct BrokerSettings {
  std::int64_t tls_port = 0;  // 0: no MQTT over TLS listener
  std::int64_t sys_interval_seconds = 0;
  std::int64_t max_topic_length = 0;
  std::int64_t max_topic_levels = 0;
  std::int64_t max_subscriptions_per_client = 0;
  std::int64_t max_retained_messages = 0;
  std::int64_t max_retained_bytes = 0;
  std::int64_t max_queued_bytes_per_session = 0;
  std::int64_t max_queued_bytes_total = 0;
  std::int64_t max_sessions = 0;
  std::int64_t max_sessions_per_address = 0;
  std::int64_t max_subscription_bytes_total = 0;
  std::int64_t session_expiry_seconds = 0;
  std::int64_t max_inflight = 0;  // unacknowledged QoS 1 and 2 messages per client
  // The broker's log (mqtt_persistence): on, its folder (unset: mqtt in data_dir, filled in by
  // the owner before start), the longest wait of a written change for its flush.
  bool persistence = false;
  std::optional<std::string> persistence_folder;
  std::int64_t persistence_sync_ms = 0;
  ConnectionCapSettings caps;
  MqttLoginSettings login;  // the MQTT login the broker requires when -u is not given
};

// The process's own MQTT client and its spool.
struct PublisherSettings {
  bool embedded_broker = true;
  std::optional<std::string> servers;  // publisher_servers, as written
  std::optional<std::string> ca_file;
  std::optional<std::string> client_id;
  MqttLoginSettings login;  // at the external brokers
  bool spool = true;
  std::optional<std::string> spool_folder;  // unset: spool in data_dir
  std::int64_t spool_sync_ms = 0;
  std::int64_t window = 0;  // events unacknowledged at once
  std::int64_t spool_max_mb = 0;
  std::int64_t spool_min_free_mb = 0;
};

// The stream events' callers, the registry's bounds, admission and the scrape token.
struct StreamSettings {
  std::optional<std::string> events_allow;
  std::optional<std::string> events_token;
  bool admission = false;
  // With the shared store: the longest wait of a publish decision for it, and what the
  // decision is when the store did not answer in time ("refuse" or "allow").
  std::int64_t admission_budget_ms = 0;
  std::string admission_outage;
  std::int64_t registry_capacity = 0;
  std::int64_t retention_seconds = 0;
  std::int64_t event_log_capacity = 0;
  std::optional<std::string> metrics_token;
};

// The shared store (store/): unset, the hub's own data.db alone; else a PostgreSQL connection
// string or URI (without a password: libpq reads it from a passfile), the pool's size, and the
// bound after which a silent hub's entries go.
struct StoreSettings {
  std::optional<std::string> conninfo;
  std::int64_t connections = 0;
  std::int64_t hub_expiry_seconds = 0;
};

// The accounts' audit log, and the MQTT logins kept in the store.
struct AccountSettings {
  std::int64_t audit_log_capacity = 0;  // entries kept; the oldest go first
  std::int64_t mqtt_max_logins = 0;
};

// The declared media servers and their polling.
struct MediaSettings {
  std::string servers;  // media_servers, as written
  std::int64_t poll_seconds = 0;
  std::int64_t poll_timeout_ms = 0;
  std::int64_t stats_max_bytes = 0;
  std::int64_t update_seconds = 0;
  std::int64_t stale_intervals = 0;
};

// The views of the fleet that the hubs of one cluster exchange (streams/hub_view.h).
struct HubViewSettings {
  std::optional<std::string> hub_id;  // unset: <host name>-<HTTP port>-<MQTT port>
  std::int64_t period_seconds = 2;    // 0: no exchange
  std::int64_t expiry_seconds = 10;
  std::int64_t max_kb = 512;
};

// The history's sampling and the alerts (api/hub_monitor.h, api/alerts.h); a bound of 0 turns
// its rule off.
struct MonitorSettings {
  std::int64_t history_interval_seconds = 10;
  bool media_server_unreachable = true;
  bool stream_stale = true;
  std::int64_t publisher_backlog = 0;
  std::int64_t publisher_down_seconds = 0;
  std::int64_t refusals_per_minute = 0;
  std::int64_t broker_drops_per_minute = 0;
  std::int64_t spool_percent = 0;
  std::int64_t disk_free_mb = 0;
  std::optional<std::string> webhook_url;
  std::int64_t webhook_timeout_ms = 0;
  std::int64_t webhook_retries = 0;
};

struct HubSettings {
  std::string data_dir;   // empty: the working folder
  std::string log_level;  // common/log.h: "info", "notice, broker=debug"
  WebSettings web;
  TlsSettings tls;
  BrokerSettings broker;
  PublisherSettings publisher;
  StreamSettings streams;
  MediaSettings media;
  HubViewSettings hub_views;
  AccountSettings accounts;
  MonitorSettings monitor;
  StoreSettings store;
};

// The path of a file the hub keeps (data.db): in data_dir, else the file name alone (the working
// folder).
std::string data_file_path(const HubSettings& settings, std::string_view file_name);

}  // namespace veltrane
