// Memory of the stream registry after 100,000 streams were seen: each stream is published,
// played by two viewers and ended, at the default capacity (10,000) and with room for all of
// them. Prints the heap the registry holds (glibc's mallinfo2) and the time per event as RESULT
// lines; there is no peer, so the ratio column is empty.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "streams/stream_registry.h"

namespace {

using veltrane::StreamEventFields;
using veltrane::StreamRegistry;
using veltrane::StreamRoute;

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

void feed(StreamRegistry& registry, int streams, double& seconds_per_event) {
  StreamEventFields f;
  f.tcurl = "rtmp://media-1.example.net:1935/live";
  f.app = "live";
  f.addr = "198.51.100.23";
  f.caller = "10.1.2.3";
  std::string name;
  std::string client;
  long events = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    name = "camera-" + std::to_string(i);
    const auto post = [&](StreamRoute route, const char* call, int id) {
      client = std::to_string(id);
      f.route = route;
      f.call = call;
      f.name = name;
      f.client_id = client;
      registry.record(f, 1000.0 + i);
      ++events;
    };
    post(StreamRoute::notice, "publish", i * 3);
    post(StreamRoute::play, "play", i * 3 + 1);
    post(StreamRoute::play, "play", i * 3 + 2);
    post(StreamRoute::done, "play_done", i * 3 + 1);
    post(StreamRoute::done, "play_done", i * 3 + 2);
    post(StreamRoute::stop, "publish_done", i * 3);
  }
  seconds_per_event =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(events);
}

void measure(const char* label, std::size_t capacity) {
  constexpr int kStreams = 100000;
  const std::size_t before = heap_in_use();
  auto registry = std::make_unique<StreamRegistry>(StreamRegistry::Limits{
      .capacity = capacity, .retention_seconds = 1e9, .event_log_capacity = 1000});
  double per_event = 0;
  feed(*registry, kStreams, per_event);
  const std::size_t held = heap_in_use() - before;
  std::printf("RESULT|registry_memory|heap after 100,000 streams, %s|%.1f MiB||||MiB\n", label,
              static_cast<double>(held) / (1024.0 * 1024.0));
  std::printf("RESULT|registry_memory|per stream kept, %s|%.0f||||bytes\n", label,
              static_cast<double>(held) / static_cast<double>(registry->size()));
  std::printf("RESULT|registry_memory|time per event, %s|%.2f||||us\n", label, per_event * 1e6);
}

}  // namespace

int main() {
  measure("capacity 10,000 (default)", 10000);
  measure("capacity 100,000", 100000);
  return 0;
}
