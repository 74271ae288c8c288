// The cost of serving the history: a ring filled with a whole day of samples (every series
// changing), then each range rendered many times. Prints the ring's memory, the time per reply
// and the reply's size as RESULT lines; there is no peer, so the ratio column is empty. The
// render runs on the web thread, so its time is what one /api/history request holds that thread.
#include <chrono>
#include <cstdio>
#include <string>

#include "api/history.h"

int main() {
  using veltrane::History;
  History history(10);
  const double now = 1'800'000'000;
  History::Values v{};
  for (std::size_t i = 0; i < History::kSlots; ++i) {
    for (std::size_t s = 0; s < v.size(); ++s) {
      v[s] = s < veltrane::kFirstHistoryCounter ? static_cast<double>((i * 7 + s) % 50)
                                                : v[s] + static_cast<double>((i + s) % 13) * 1.5;
    }
    history.record(now - 10.0 * static_cast<double>(History::kSlots - 1 - i), v);
  }
  std::printf("RESULT|history|memory of the time series (%zu samples)|%.0f||||KiB\n",
              History::kSlots, static_cast<double>(History::memory_bytes()) / 1024.0);
  for (const auto& [name, range] : {std::pair{"1h", 3600.0}, {"6h", 21600.0}, {"24h", 86400.0}}) {
    constexpr int kRounds = 2000;
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) bytes += history.render(now + i % 10, range).size();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("RESULT|history|time per /api/history reply, range %s|%.0f||||us\n", name,
                seconds / kRounds * 1e6);
    std::printf("RESULT|history|reply size, range %s|%.1f||||KB\n", name,
                static_cast<double>(bytes) / kRounds / 1000.0);
  }
  return 0;
}
