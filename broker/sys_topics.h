// The broker's own status messages under $SYS/broker/, by the topic names MQTT brokers commonly
// use: what to publish for a given set of totals. Pure; the broker thread publishes the result,
// retained, every mqtt_sys_interval seconds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "broker/broker_stats.h"
#include "broker/broker_view.h"

namespace veltrane {

namespace mqtt {

// Topic and payload of each status message; last_minute holds the last minute's rates
// (per second; the load topics carry them per minute).
std::vector<std::pair<std::string, std::string>> sys_topic_messages(const BrokerTotals& totals,
                                                                    const BrokerRates& last_minute);

}  // namespace mqtt

}  // namespace veltrane
