// How long the stream-event endpoints took to answer, as a cumulative histogram for the metrics
// page: from the handler's start to its reply being handed to the connection. Owned by HubApi;
// web thread only.
#pragma once

#include <array>
#include <cstdint>

namespace veltrane {

class ReplyTimeHistogram {
 public:
  // Upper bounds in seconds; a last, unbounded bucket follows.
  static constexpr std::array<double, 10> kBounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                     0.0025,  0.005,  0.01,    0.025,  0.1};

  void add(double seconds) {
    std::size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    ++counts_[i];
    sum_ += seconds;
    ++total_;
  }
  // Observations in bucket i alone (not cumulative); i == kBounds.size() is the unbounded one.
  std::uint64_t count(std::size_t i) const { return counts_[i]; }
  std::uint64_t total() const { return total_; }
  double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> counts_{};
  std::uint64_t total_ = 0;
  double sum_ = 0;
};

}  // namespace veltrane
