// BrokerLimits: reading the bounds from the settings, and the topic bound.
#include "broker/broker_limits.h"

#include <algorithm>
#include <cstdint>

#include "common/settings.h"

namespace veltrane {

namespace mqtt {

namespace {

std::size_t read(const Settings& settings, std::string_view key, std::size_t fallback,
                 std::size_t min, std::size_t max) {
  return static_cast<std::size_t>(settings.integer(key, static_cast<std::int64_t>(fallback),
                                                   static_cast<std::int64_t>(min),
                                                   static_cast<std::int64_t>(max)));
}

}  // namespace

BrokerLimits BrokerLimits::from_settings(const Settings& settings) {
  constexpr std::size_t kTerabyte = std::size_t{1} << 40;
  BrokerLimits limits;
  limits.max_topic_length =
      read(settings, "mqtt_max_topic_length", limits.max_topic_length, 1, 65535);
  limits.max_topic_levels =
      read(settings, "mqtt_max_topic_levels", limits.max_topic_levels, 1, 65535);
  limits.max_subscriptions_per_client = read(settings, "mqtt_max_subscriptions_per_client",
                                             limits.max_subscriptions_per_client, 1, 1'000'000);
  limits.max_retained_messages =
      read(settings, "mqtt_max_retained_messages", limits.max_retained_messages, 0, 100'000'000);
  limits.max_retained_bytes =
      read(settings, "mqtt_max_retained_bytes", limits.max_retained_bytes, 0, kTerabyte);
  limits.max_queued_bytes_per_session =
      read(settings, "mqtt_max_queued_bytes_per_session", limits.max_queued_bytes_per_session,
           kQueueEntryOverhead, kTerabyte);
  limits.max_queued_bytes_total =
      read(settings, "mqtt_max_queued_bytes_total", limits.max_queued_bytes_total,
           kQueueEntryOverhead, kTerabyte);
  limits.max_sessions = read(settings, "mqtt_max_sessions", limits.max_sessions, 0, 100'000'000);
  limits.max_sessions_per_address = read(settings, "mqtt_max_sessions_per_address",
                                         limits.max_sessions_per_address, 0, 100'000'000);
  limits.max_subscription_bytes_total =
      read(settings, "mqtt_max_subscription_bytes_total", limits.max_subscription_bytes_total,
           kSubscriptionOverhead, kTerabyte);
  limits.session_expiry_seconds =
      settings.integer("mqtt_session_expiry_seconds", limits.session_expiry_seconds, 0,
                       std::int64_t{10} * 365 * 24 * 60 * 60);
  limits.connections = connection_limits_from_settings(settings, "mqtt");
  limits.connections.reserve = kHubReserve;
  return limits;
}

bool BrokerLimits::topic_within(std::string_view topic) const {
  if (topic.size() > max_topic_length) return false;
  const auto levels = static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
  return levels <= max_topic_levels;
}

}  // namespace mqtt

}  // namespace veltrane
