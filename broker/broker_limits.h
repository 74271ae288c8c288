// The bounds that keep one client from taking the broker's time or memory: the size of a topic
// or filter, subscriptions per client, the retained store, and the QoS 1 and 2 messages queued
// for absent or slow subscribers. Each has a default and a key in the operator's settings.
//
// A plain value: made on the main thread before the broker thread starts, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/connection_limiter.h"
#include "common/hub_settings.h"

namespace veltrane {

namespace mqtt {

struct BrokerLimits {
  static constexpr std::size_t kMiB = 1024 * 1024;

  // A topic name or filter: at most this many bytes and this many levels.
  std::size_t max_topic_length = 1024;
  std::size_t max_topic_levels = 32;
  // Filters one client may hold at once.
  std::size_t max_subscriptions_per_client = 1000;
  // The retained store in all: messages, and bytes of topics and payloads.
  std::size_t max_retained_messages = 1'000'000;
  std::size_t max_retained_bytes = 256 * kMiB;
  // QoS 1 and 2 messages waiting for one session, and for all sessions together.
  std::size_t max_queued_bytes_per_session = 32 * kMiB;
  std::size_t max_queued_bytes_total = 512 * kMiB;
  // Sessions (connected clients and the persistent sessions of absent ones) in all and made
  // from one address; 0: no bound. The hub's own publisher is never refused.
  std::size_t max_sessions = 100'000;
  std::size_t max_sessions_per_address = 10'000;
  // What the filters of all sessions may take together: each filter's bytes and about what
  // the session's set and the subscription tree keep beside them (kSubscriptionOverhead).
  std::size_t max_subscription_bytes_total = 64 * kMiB;
  // A persistent session whose client has been away this long is removed; 0: never.
  std::int64_t session_expiry_seconds = 24 * 60 * 60;
  // QoS 1 and 2 messages sent to one client and not yet acknowledged (at most
  // MqttSession::kMaxWindow); the rest wait in its queue.
  std::size_t max_inflight = 400;
  // Connections in all and from one address (none by default here; from_settings gives the
  // shares of the descriptor limit), and the places over those caps kept for the hub's login.
  ConnectionLimiter::Limits connections;
  static constexpr std::size_t kHubReserve = 8;

  // The bounds the settings give (each a row of the settings table).
  static BrokerLimits from_settings(const BrokerSettings& settings);

  // Whether a topic name or filter keeps within the length and level bounds.
  bool topic_within(std::string_view topic) const;
};

// What one queued message counts against the queue budgets: its topic and payload, and about
// what the queue entry and the message's bookkeeping take beside them.
constexpr std::size_t kQueueEntryOverhead = 64;
// What one subscription counts against max_subscription_bytes_total beside its filter's bytes.
constexpr std::size_t kSubscriptionOverhead = 128;

}  // namespace mqtt

}  // namespace veltrane
