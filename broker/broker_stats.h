// The broker's counters (messages and bytes in and out, drops, refused connections) and the
// rates derived from them: one sample a second is kept for the last minute, so a rate over any
// window up to a minute costs one subtraction.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "broker/broker_view.h"

namespace veltrane {

namespace mqtt {

struct BrokerCounters {
  std::uint64_t messages_received = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_dropped = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t connections_refused = 0;
};

// Per second over a window.
struct BrokerRates {
  double messages_received = 0;
  double messages_sent = 0;
  double messages_dropped = 0;
  double bytes_received = 0;
  double bytes_sent = 0;
};

// Owned by BrokerCore on the broker thread; the connections add to counters in place.
class BrokerStats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kHistorySeconds = 60;

  explicit BrokerStats(Clock::time_point started);

  BrokerCounters counters;

  // Records the counters as they are now; called about once a second.
  void sample(Clock::time_point now);
  // Rates over the last window_seconds of samples (fewer when the broker is younger), counting
  // up to now.
  BrokerRates rates(int window_seconds, Clock::time_point now) const;
  double uptime_seconds(Clock::time_point now) const;
  // Counters, uptime and the kRateWindowSeconds rates into totals.
  void fill(BrokerTotals& totals, Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    BrokerCounters counters;
  };
  Clock::time_point started_;
  std::array<Sample, kHistorySeconds + 1> history_{};
  std::size_t newest_ = 0;  // index of the latest sample
  std::size_t count_ = 0;   // samples kept
};

}  // namespace mqtt

}  // namespace veltrane
