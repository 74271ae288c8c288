// MediaPoller: the media poller thread. One Asio loop that fetches each declared media server's
// statistics page at start and then every interval (one poll per server at a time), parses it
// off the web thread and hands the result on; it also carries the operator's control calls to
// the servers, and a tick every second for the registry's ageing. A failed poll says the server is
// unreachable only when it is the failures_in_a_row-th in a row (Options): one lost answer (a busy
// media server, a dropped packet) must not mark a server unreachable and free its stream names; a
// success starts the count again.
//
// Owned by HubApi: start and stop on the main thread; the callbacks run on the poller thread and
// must only post to the web thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fleet/http_fetch.h"
#include "streams/rtmp_stats.h"

namespace veltrane {

struct PollResult {
  std::string server;   // host:port
  double started = 0;   // wall-clock seconds when the request went out
  double finished = 0;  // wall-clock seconds when the answer was read
  bool ok = false;
  std::string error;  // why not ok
  RtmpStats stats;
  double parse_seconds = 0;   // time spent in the XML parser
  int failures_in_a_row = 0;  // of this server's polls, this one included (0 when ok)
  bool unreachable = false;   // failed, and failures_in_a_row reached Options' bound
};

class MediaPoller {
 public:
  struct Target {
    std::string server;     // host:port
    std::string stats_url;  // http://...
  };
  static constexpr int kFailuresInARow = 3;
  struct Options {
    std::chrono::milliseconds interval{5000};
    FetchLimits limits;  // each poll's time and size
    // Failed polls in a row that make a server unreachable: 3 (15 s at the default interval)
    // rides out a lost answer or two, and a server that is really gone is still known soon.
    int failures_in_a_row = kFailuresInARow;
  };
  using Deliver = std::function<void(PollResult)>;
  using Tick = std::function<void()>;

  MediaPoller() = default;
  ~MediaPoller();  // stops
  MediaPoller(const MediaPoller&) = delete;
  MediaPoller& operator=(const MediaPoller&) = delete;

  // Starts the thread: polls the targets (none is fine: the thread still carries control calls
  // and ticks). deliver and tick run on the poller thread.
  void start(std::vector<Target> targets, Options options, Deliver deliver, Tick tick);
  // Ends the loop and joins the thread; polls and calls in progress are dropped.
  void stop();
  // A GET of url on the poller thread; done(result) there (not at all once stopped).
  void fetch(std::string url, FetchLimits limits, std::function<void(FetchResult)> done);

  // One poll of url, parsed, on the calling thread (the benchmark's measure of a poll's cost).
  static PollResult poll_once(const std::string& server, const std::string& url,
                              FetchLimits limits);

 private:
  void poll(std::size_t index);

  std::mutex mutex_;  // guards io_ between fetch (web thread) and start/stop (main thread)
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<Target> targets_;
  std::vector<int> failures_;  // per target: failed polls in a row
  Options options_;
  Deliver deliver_;
  std::thread thread_;
};

// Seconds since 1970 on the wall clock.
double wall_seconds();

}  // namespace veltrane
