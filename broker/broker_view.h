// What the broker shows about itself: one connected client, the totals and rates, and a whole
// snapshot of both. Plain values, copied out of the broker thread, so any thread may keep and
// read them (MqttBroker::snapshot hands them over).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

// One connected client as it was when the snapshot was taken.
struct BrokerClientView {
  std::string client_id;
  std::string address;              // "192.0.2.1:50312" or "[2001:db8::1]:50312"
  std::string user_name;            // as given in CONNECT; empty when none was given
  std::string transport;            // "tcp", "tls" or "websocket"
  std::uint8_t protocol_level = 4;  // 3 (MQTT 3.1) or 4 (MQTT 3.1.1)
  std::uint16_t keep_alive_seconds = 0;
  bool clean_session = true;
  bool subscribe_only = false;          // a browser login: it may subscribe, never publish
  std::int64_t connected_since_ms = 0;  // milliseconds since 1970-01-01 UTC
  std::uint64_t subscriptions = 0;      // filters the session holds
  std::uint64_t queued_messages = 0;    // QoS 1 and 2 messages waiting or unacknowledged
  std::uint64_t queued_bytes = 0;       // bytes written to the connection and not yet taken
  std::uint64_t dropped_messages = 0;   // messages for it that were dropped while connected
  std::uint64_t messages_in = 0;        // PUBLISH packets it sent on this connection
  std::uint64_t messages_out = 0;       // PUBLISH packets queued for it on this connection
  // The browser login session that admitted it (0: none). Never shown: the API compares it with
  // the asker's own, to tell a console its own connection.
  std::uint64_t login_session = 0;
  // Its session's filters, sorted; filled only for one client's detail (MqttBroker::client),
  // at most kMaxFiltersShown of them (subscriptions has the count).
  std::vector<std::string> filters;
  static constexpr std::size_t kMaxFiltersShown = 1000;
};

// Counters since the broker started, and rates over the last seconds.
struct BrokerTotals {
  double uptime_seconds = 0;
  std::uint64_t clients_connected = 0;
  std::uint64_t sessions = 0;       // connected clients and persistent sessions of absent ones
  std::uint64_t subscriptions = 0;  // held by the connected clients
  std::uint64_t retained_messages = 0;
  std::uint64_t messages_received = 0;  // PUBLISH packets from clients (and wills)
  std::uint64_t messages_sent = 0;      // PUBLISH packets queued for clients
  std::uint64_t messages_dropped = 0;   // messages for a client that it never got
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t connections_refused = 0;  // over a connection cap, or a refused login
  // The broker's log on disk (mqtt_persistence): its files' bytes, its compactions since start,
  // when the last one ended (wall-clock seconds, 0: none yet) and how long it took, and the
  // commits it could not write.
  bool persistence = false;
  std::uint64_t persistence_bytes = 0;
  std::uint64_t persistence_compactions = 0;
  double persistence_last_compaction = 0;
  double persistence_last_compaction_seconds = 0;
  std::uint64_t persistence_write_failures = 0;
  // Per second, averaged over the last kRateWindowSeconds (or since start when shorter).
  static constexpr int kRateWindowSeconds = 10;
  double messages_received_per_second = 0;
  double messages_sent_per_second = 0;
  double bytes_received_per_second = 0;
  double bytes_sent_per_second = 0;
  double messages_dropped_per_second = 0;
};

struct BrokerSnapshot {
  bool running = false;  // false: the broker is not running and the rest is empty
  BrokerTotals totals;
  std::vector<BrokerClientView> clients;
};

}  // namespace veltrane
