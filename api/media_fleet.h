// MediaFleet: keeps the stream registry true to what is on air. It declares the operator's media
// servers (setting media_servers), runs the media poller (statistics every media_poll_seconds),
// hands each poll's result to the registry on the web thread, ages the registry every second,
// and keeps the publishers on air in live.db (restored into the registry at start, so admission
// decides from them until the servers' statistics answer), written by a thread of their own so
// that no callback waits for the disk. It also carries the operator's control
// calls to a server.
//
// Owned by HubApi. configure, open, start and stop run on the main thread; everything else on
// the web thread (the poller's results are posted there).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "fleet/http_fetch.h"
#include "fleet/media_poller.h"

namespace veltrane {

class LiveStreamWriter;
struct MediaSettings;
class StreamRegistry;

class MediaFleet {
 public:
  explicit MediaFleet(StreamRegistry& registry);
  ~MediaFleet();
  MediaFleet(const MediaFleet&) = delete;
  MediaFleet& operator=(const MediaFleet&) = delete;

  // Reads the media settings and declares the servers; false after printing why.
  bool configure(const MediaSettings& settings);
  // Opens the live set in live.db at path and restores it into the registry.
  bool open(const char* path);
  // Starts the poller; its results and ticks go to web.
  void start(boost::asio::any_io_executor web);
  // Stops the poller (before the web server stops). The live set's last changes are written
  // when the fleet is destroyed, after the web thread has ended.
  void stop();

  // Queues the registry's changes to the publishers on air for the store.
  void save_live_set();
  // A GET of a server's control URL; done(result) on the web thread.
  void control(std::string url, std::function<void(FetchResult)> done,
               boost::asio::any_io_executor web);

  double poll_interval_seconds() const { return poll_options_.interval.count() / 1000.0; }
  std::uint64_t polls() const { return polls_; }
  std::uint64_t poll_failures() const { return poll_failures_; }

 private:
  void take(PollResult result);  // web thread

  StreamRegistry& registry_;
  std::unique_ptr<LiveStreamWriter> live_writer_;
  MediaPoller poller_;
  std::vector<MediaPoller::Target> targets_;
  MediaPoller::Options poll_options_;
  std::uint64_t polls_ = 0;
  std::uint64_t poll_failures_ = 0;
};

}  // namespace veltrane
