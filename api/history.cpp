// The ring of samples, the counters' growth, and the downsampled JSON of a range.
#include "api/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace veltrane {

namespace {

// Indexed by a HistorySeries value, so the order must follow the enum's. The fixed array size ties
// the count to kHistorySeriesCount.
constexpr std::array<std::string_view, kHistorySeriesCount> kNames = {
    "streams_live",         "viewers",
    "publisher_backlog",    "events_publish",
    "events_play",          "events_publish_done",
    "events_play_done",     "events_done",
    "events_other",         "admission_allowed",
    "admission_redirected", "admission_refused",
    "mqtt_messages_in",     "mqtt_messages_out",
    "mqtt_bytes_in",        "mqtt_bytes_out",
    "mqtt_dropped",         "publisher_dropped",
};

// Whole values below 1e15 print as integers: 42.0 gives "42". Anything else gets four significant
// digits: 0.12345 gives "0.1235". If to_chars fails, nothing is appended.
void append_number(std::string& out, double value) {
  char buffer[32];
  // Whole numbers as such; rates with enough digits for a chart. to_chars: no locale, and a
  // reply holds thousands of numbers.
  const auto [end, ec] =
      value == std::floor(value) && std::fabs(value) < 1e15
          ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value))
          : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 4);
  if (ec == std::errc()) out.append(buffer, end);
}

}  // namespace

std::string_view history_series_name(HistorySeries series) {
  return kNames[static_cast<std::size_t>(series)];
}

// An interval below 1 is raised to 1, so render never divides by zero. The ring is sized once here
// and never grows.
History::History(int interval_seconds) : interval_(std::max(1, interval_seconds)), slots_(kSlots) {}

void History::record(double time, const Values& values) {
  // Times must rise strictly, because recent_growth and render walk newest-first and stop at the
  // first slot that is too old.
  if (count_ > 0 && time <= slots_[newest(0)].time) return;
  Slot& slot = slots_[next_];
  slot.time = time;
  for (std::size_t i = 0; i < kHistorySeriesCount; ++i) {
    double value = values[i];
    if (i >= kFirstHistoryCounter) {
      // The first sample has no earlier total: its growth is unknown, counted as 0.
      value = have_totals_ && values[i] >= last_totals_[i] ? values[i] - last_totals_[i] : 0;
    }
    slot.values[i] = static_cast<float>(value);
  }
  last_totals_ = values;
  have_totals_ = true;
  // Once count_ reaches kSlots, each record overwrites the oldest slot.
  next_ = (next_ + 1) % kSlots;
  count_ = std::min(count_ + 1, kSlots);
}

// Sums the slots whose time is after now - seconds and at most now. Newer slots are skipped, and
// the walk ends at the first slot at or before the window's start.
double History::recent_growth(HistorySeries counter, double now, double seconds) const {
  double sum = 0;
  const auto index = static_cast<std::size_t>(counter);
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& slot = slots_[newest(i)];
    if (slot.time <= now - seconds) break;
    if (slot.time <= now) sum += slot.values[index];
  }
  return sum;
}

std::string History::render(double now, double range_seconds) const {
  const double interval = interval_;
  const double wanted = std::max(interval, range_seconds);
  // At interval 10: a day (86400 s) gives ceil(86400/10/360) = 24, so the step is 240 s over 360
  // points. An hour gives a step of 10 s over 360 points. A 5 s range is raised to 10 s, giving a
  // single point.
  const double step =
      interval * std::max(1.0, std::ceil(wanted / interval / static_cast<double>(kMaxPoints)));
  const auto points = static_cast<std::size_t>(std::ceil(wanted / step));
  // Steps on multiples of the step, the last one holding now, so that the points of two replies
  // line up.
  const double end = (std::floor(now / step) + 1) * step;
  const double start = end - static_cast<double>(points) * step;

  struct Bucket {
    std::size_t samples = 0;
    std::array<double, kHistorySeriesCount> values{};
  };
  std::vector<Bucket> buckets(points);
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& slot = slots_[newest(i)];
    if (slot.time < start) break;
    if (slot.time >= end) continue;
    auto b = static_cast<std::size_t>((slot.time - start) / step);
    // Clamped so that rounding in the division cannot index past the last bucket.
    b = std::min(b, points - 1);
    Bucket& bucket = buckets[b];
    for (std::size_t s = 0; s < kHistorySeriesCount; ++s) {
      const double v = slot.values[s];
      if (s >= kFirstHistoryCounter) {
        bucket.values[s] += v;  // growth: summed, served as a rate
      } else {
        bucket.values[s] = bucket.samples == 0 ? v : std::max(bucket.values[s], v);
      }
    }
    ++bucket.samples;
  }

  std::string out;
  out.reserve(64 + points * (12 + kHistorySeriesCount * 4));
  out += "{\"interval\":";
  append_number(out, interval);
  out += ",\"step\":";
  append_number(out, step);
  out += ",\"range\":";
  append_number(out, static_cast<double>(points) * step);
  out += ",\"end\":";
  append_number(out, end);
  out += ",\"times\":[";
  for (std::size_t b = 0; b < points; ++b) {
    if (b > 0) out += ',';
    append_number(out, start + static_cast<double>(b) * step);
  }
  out += "],\"series\":{";
  for (std::size_t s = 0; s < kHistorySeriesCount; ++s) {
    if (s > 0) out += ',';
    out += '"';
    out += kNames[s];
    out += "\":[";
    for (std::size_t b = 0; b < points; ++b) {
      if (b > 0) out += ',';
      const Bucket& bucket = buckets[b];
      if (bucket.samples == 0) {
        out += "null";
      } else if (s < kFirstHistoryCounter) {
        append_number(out, bucket.values[s]);
      } else {
        // The growth summed over the samples actually taken, divided by their span. At interval
        // 10, three samples growing by 60 in all give 2 per second. Missing samples therefore do
        // not pull the rate down.
        append_number(out, bucket.values[s] / (static_cast<double>(bucket.samples) * interval));
      }
    }
    out += ']';
  }
  out += "}}";
  return out;
}

}  // namespace veltrane
