// History: the hub's figures over the last day as fixed-size time series, for the console's
// charts and the alerts' rates. Every `interval` seconds the owner records one sample: the gauges
// as they are (live streams, viewers, the publisher's backlog) and, for every counter (events by
// kind, admission decisions by result, the broker's messages and bytes in and out, drops), how
// much it grew since the last sample. The samples live in one ring of kSlots slots allocated
// once: 24 h at the default 10 s, about 675 KiB for the 18 series (8 bytes of time and 4 of each
// series per slot). A range is served downsampled to at most kMaxPoints points: the largest
// value of a gauge and the mean rate per second of a counter in each step, null where no sample
// was taken (the hub was not running). Pure: no clock, no I/O; owned by HubMonitor on the web
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

enum class HistorySeries : std::uint8_t {
  streams_live,
  viewers,
  publisher_backlog,
  // Counters: recorded as the growth since the last sample, served as a rate per second.
  events_publish,
  events_play,
  events_publish_done,
  events_play_done,
  events_done,
  events_other,
  admission_allowed,
  admission_redirected,
  admission_refused,
  mqtt_messages_in,
  mqtt_messages_out,
  mqtt_bytes_in,
  mqtt_bytes_out,
  mqtt_dropped,
  publisher_dropped,
};
inline constexpr std::size_t kHistorySeriesCount = 18;
inline constexpr std::size_t kFirstHistoryCounter =
    static_cast<std::size_t>(HistorySeries::events_publish);
// The name in the JSON reply, "streams_live", ...
std::string_view history_series_name(HistorySeries series);

class History {
 public:
  static constexpr std::size_t kSlots = 8640;  // 24 h at 10 s
  static constexpr std::size_t kMaxPoints = 360;

  using Values = std::array<double, kHistorySeriesCount>;

  explicit History(int interval_seconds);

  int interval_seconds() const { return interval_; }
  // Gauges as they are and counters' totals since start; the counters' growth since the last
  // call is kept (a counter that went down, as after a restart of its source, counts as 0).
  // time: seconds since 1970; a time not after the last sample's is ignored.
  void record(double time, const Values& values);
  std::size_t size() const { return count_; }
  static constexpr std::size_t memory_bytes() { return kSlots * sizeof(Slot); }

  // The growth of a counter over the samples of the last `seconds` before now.
  double recent_growth(HistorySeries counter, double now, double seconds) const;

  // {"interval":10,"step":S,"range":R,"end":T,"times":[...],"series":{"streams_live":[...],...}}
  // for the last range_seconds up to now; step is a multiple of the interval chosen so that at
  // most kMaxPoints points are served, each point's time the start of its step.
  std::string render(double now, double range_seconds) const;

 private:
  struct Slot {
    double time = 0;
    std::array<float, kHistorySeriesCount> values{};
  };
  // Index of the i-th newest slot (0: the newest).
  std::size_t newest(std::size_t i) const { return (next_ + kSlots - 1 - i) % kSlots; }

  int interval_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  bool have_totals_ = false;
  Values last_totals_{};
};

}  // namespace veltrane
