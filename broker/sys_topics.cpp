// The $SYS/broker/ topics and their payload texts.
#include "broker/sys_topics.h"

#include <cmath>
#include <cstdio>

namespace veltrane {

namespace mqtt {

namespace {

// Whole counts are printed as plain decimal digits, with no grouping and no unit.
std::string whole(std::uint64_t value) {
  return std::to_string(value);
}

// Two decimals, as status values usually are.
std::string decimal(double value) {
  // Formatted with "%.2f", so 3.14159 reads "3.14" and 30 reads "30.00".
  char text[48];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sys_topic_messages(
    const BrokerTotals& totals, const BrokerRates& last_minute) {
  // Floored before the cast, so a fractional uptime reads in whole seconds: 12.9 gives "12
  // seconds".
  const auto uptime = static_cast<std::uint64_t>(std::floor(totals.uptime_seconds));
  // Sessions not connected. The counts are unsigned, so the difference is clamped at 0: 5 sessions
  // with 7 connected reads 0 rather than a number wrapped around.
  const std::uint64_t disconnected =
      totals.sessions > totals.clients_connected ? totals.sessions - totals.clients_connected : 0;
  // The pairs come out in this order. The load topics multiply each per-second rate by 60, so 0.5
  // messages a second reads "30.00".
  return {
      {"$SYS/broker/uptime", whole(uptime) + " seconds"},
      {"$SYS/broker/clients/connected", whole(totals.clients_connected)},
      {"$SYS/broker/clients/disconnected", whole(disconnected)},
      {"$SYS/broker/clients/total", whole(totals.sessions)},
      {"$SYS/broker/subscriptions/count", whole(totals.subscriptions)},
      {"$SYS/broker/retained messages/count", whole(totals.retained_messages)},
      {"$SYS/broker/messages/received", whole(totals.messages_received)},
      {"$SYS/broker/messages/sent", whole(totals.messages_sent)},
      {"$SYS/broker/publish/messages/dropped", whole(totals.messages_dropped)},
      {"$SYS/broker/bytes/received", whole(totals.bytes_received)},
      {"$SYS/broker/bytes/sent", whole(totals.bytes_sent)},
      {"$SYS/broker/load/messages/received/1min", decimal(last_minute.messages_received * 60)},
      {"$SYS/broker/load/messages/sent/1min", decimal(last_minute.messages_sent * 60)},
      {"$SYS/broker/load/publish/dropped/1min", decimal(last_minute.messages_dropped * 60)},
      {"$SYS/broker/load/bytes/received/1min", decimal(last_minute.bytes_received * 60)},
      {"$SYS/broker/load/bytes/sent/1min", decimal(last_minute.bytes_sent * 60)},
  };
}

}  // namespace mqtt

}  // namespace veltrane
