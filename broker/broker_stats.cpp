// BrokerStats: counters, the minute of samples, and rates.
#include "broker/broker_stats.h"

#include <algorithm>

namespace veltrane {

namespace mqtt {

// History starts with one zeroed sample at the start time, so rates() works before the first
// sample() call and, while the broker is younger than the window, measures from the start.
BrokerStats::BrokerStats(Clock::time_point started) : started_(started) {
  history_[0] = Sample{started, BrokerCounters{}};
  count_ = 1;
}

void BrokerStats::sample(Clock::time_point now) {
  // A ring of kHistorySeconds + 1 slots: the newest index wraps and overwrites the oldest once
  // full, so count_ stops at 61 and a 60-second window still has both its ends.
  newest_ = (newest_ + 1) % history_.size();
  history_[newest_] = Sample{now, counters};
  count_ = std::min(count_ + 1, history_.size());
}

BrokerRates BrokerStats::rates(int window_seconds, Clock::time_point now) const {
  // The oldest kept sample that is at most window_seconds old, else the oldest one kept.
  const auto limit = now - std::chrono::seconds(window_seconds);
  // Walks back from the newest sample and stops at the first one older than limit. With samples at
  // seconds 0 to 30, now at 30.4 and a window of 10, the limit is 20.4, so the walk keeps 21 and
  // breaks at 20.
  std::size_t chosen = newest_;
  for (std::size_t back = 1; back < count_; ++back) {
    const std::size_t index = (newest_ + history_.size() - back) % history_.size();
    if (history_[index].at < limit) break;
    chosen = index;
  }
  const Sample& from = history_[chosen];
  const double seconds = std::chrono::duration<double>(now - from.at).count();
  BrokerRates rates;
  // A zero span, as when the chosen sample was taken at now, gives all-zero rates instead of a
  // division by zero.
  if (seconds <= 0) return rates;
  const auto per_second = [&](std::uint64_t BrokerCounters::*field) {
    // Uses the live counters rather than the newest sample, so what was counted since the last
    // sample() is included.
    return static_cast<double>(counters.*field - from.counters.*field) / seconds;
  };
  rates.messages_received = per_second(&BrokerCounters::messages_received);
  rates.messages_sent = per_second(&BrokerCounters::messages_sent);
  rates.messages_dropped = per_second(&BrokerCounters::messages_dropped);
  rates.bytes_received = per_second(&BrokerCounters::bytes_received);
  rates.bytes_sent = per_second(&BrokerCounters::bytes_sent);
  return rates;
}

double BrokerStats::uptime_seconds(Clock::time_point now) const {
  return std::chrono::duration<double>(now - started_).count();
}

void BrokerStats::fill(BrokerTotals& totals, Clock::time_point now) const {
  totals.uptime_seconds = uptime_seconds(now);
  totals.messages_received = counters.messages_received;
  totals.messages_sent = counters.messages_sent;
  totals.messages_dropped = counters.messages_dropped;
  totals.bytes_received = counters.bytes_received;
  totals.bytes_sent = counters.bytes_sent;
  totals.connections_refused = counters.connections_refused;
  // connections_refused is copied as a total only; it has no rate.
  const BrokerRates recent = rates(BrokerTotals::kRateWindowSeconds, now);
  totals.messages_received_per_second = recent.messages_received;
  totals.messages_sent_per_second = recent.messages_sent;
  totals.messages_dropped_per_second = recent.messages_dropped;
  totals.bytes_received_per_second = recent.bytes_received;
  totals.bytes_sent_per_second = recent.bytes_sent;
}

}  // namespace mqtt

}  // namespace veltrane
