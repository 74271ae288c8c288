// BrokerLimits: reading the bounds from the settings, and the topic bound.
#include "broker/broker_limits.h"

#include <algorithm>
#include <cstdint>

namespace veltrane {

namespace mqtt {

// Each count and byte bound is converted to size_t by a plain cast. Session expiry keeps the
// settings' own type.
BrokerLimits BrokerLimits::from_settings(const BrokerSettings& settings) {
  const auto size = [](std::int64_t value) { return static_cast<std::size_t>(value); };
  BrokerLimits limits;
  limits.max_topic_length = size(settings.max_topic_length);
  limits.max_topic_levels = size(settings.max_topic_levels);
  limits.max_subscriptions_per_client = size(settings.max_subscriptions_per_client);
  limits.max_retained_messages = size(settings.max_retained_messages);
  limits.max_retained_bytes = size(settings.max_retained_bytes);
  limits.max_queued_bytes_per_session = size(settings.max_queued_bytes_per_session);
  limits.max_queued_bytes_total = size(settings.max_queued_bytes_total);
  limits.max_sessions = size(settings.max_sessions);
  limits.max_sessions_per_address = size(settings.max_sessions_per_address);
  limits.max_subscription_bytes_total = size(settings.max_subscription_bytes_total);
  limits.session_expiry_seconds = settings.session_expiry_seconds;
  limits.max_inflight = size(settings.max_inflight);
  limits.connections = connection_limits_from_settings(settings.caps, "mqtt");
  // The reserve is overwritten with kHubReserve after the connection limits are read, whatever the
  // caps gave for it.
  limits.connections.reserve = kHubReserve;
  return limits;
}

bool BrokerLimits::topic_within(std::string_view topic) const {
  if (topic.size() > max_topic_length) return false;
  // Levels are one more than the number of slashes: "a/b/c" has 3 and an empty topic has 1. The
  // length is compared in bytes first.
  const auto levels = static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
  return levels <= max_topic_levels;
}

}  // namespace mqtt

}  // namespace veltrane
