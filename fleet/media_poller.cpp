// MediaPoller: the loop, each server's poll chain, the tick and the control calls.
#include "fleet/media_poller.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane {

namespace asio = boost::asio;

// The wall clock as fractional seconds, so a poll's start and finish keep sub-second precision.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// finished is taken before parsing, so parse_seconds is not included in finished minus started. A
// failed fetch reads, for example, "statistics: status 503".
PollResult parsed_result(const std::string& server, double started, FetchResult fetched) {
  PollResult result;
  result.server = server;
  result.started = started;
  result.finished = wall_seconds();
  if (!fetched.ok) {
    result.error = "statistics: " + fetched.error;
    return result;
  }
  const auto parse_start = std::chrono::steady_clock::now();
  result.stats = parse_rtmp_stats(fetched.body);
  result.parse_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - parse_start).count();
  result.ok = result.stats.ok;
  if (!result.ok) result.error = result.stats.error;
  return result;
}

// Every second until the loop stops.
void tick_every_second(std::shared_ptr<asio::steady_timer> timer, MediaPoller::Tick tick) {
  // The timer is shared with its own handler, which keeps it alive between waits. An error, such
  // as cancellation, ends the chain.
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([timer, tick = std::move(tick)](boost::system::error_code ec) mutable {
    if (ec) return;
    tick();
    tick_every_second(std::move(timer), std::move(tick));
  });
}

}  // namespace

MediaPoller::~MediaPoller() {
  stop();
}

void MediaPoller::start(std::vector<Target> targets, Options options, Deliver deliver, Tick tick) {
  const std::lock_guard lock(mutex_);
  // A second start while the loop exists does nothing.
  if (io_) return;
  io_ = std::make_unique<asio::io_context>(1);
  targets_ = std::move(targets);
  failures_.assign(targets_.size(), 0);
  options_ = options;
  deliver_ = std::move(deliver);
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    // The first polls are posted, not called, so each runs on the poller thread.
    asio::post(*io_, [this, i] { poll(i); });
  }
  if (tick) tick_every_second(std::make_shared<asio::steady_timer>(*io_), std::move(tick));
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning when nothing is pending, as with no targets and no
    // tick, so fetch can still post later.
    auto guard = asio::make_work_guard(*io_);
    io_->run();
  });
}

void MediaPoller::stop() {
  const std::lock_guard lock(mutex_);
  if (!io_) return;
  // stop() makes run() return despite the guard. The join comes before the reset, so the thread
  // never touches a destroyed loop.
  io_->stop();
  if (thread_.joinable()) thread_.join();
  io_.reset();  // the pending handlers, and what they hold, go with the loop
}

void MediaPoller::poll(std::size_t index) {
  const Target& target = targets_[index];
  const auto begun = std::chrono::steady_clock::now();
  const double started = wall_seconds();
  http_get(*io_, target.stats_url, options_.limits,
           [this, index, begun, started](FetchResult fetched) {
             PollResult result = parsed_result(targets_[index].server, started, std::move(fetched));
             int& failures = failures_[index];
             // With the default bound of 3, the third failed poll in a row sets unreachable. Any
             // success sets the count back to 0.
             failures = result.ok ? 0 : failures + 1;
             result.failures_in_a_row = failures;
             result.unreachable = !result.ok && failures >= options_.failures_in_a_row;
             deliver_(std::move(result));
             // The next poll an interval after this one began, or at once when it took longer.
             auto timer = std::make_shared<asio::steady_timer>(*io_, begun + options_.interval);
             timer->async_wait([this, index, timer](boost::system::error_code ec) {
               if (!ec) poll(index);
             });
           });
}

void MediaPoller::fetch(std::string url, FetchLimits limits,
                        std::function<void(FetchResult)> done) {
  const std::lock_guard lock(mutex_);
  if (!io_) {
    FetchResult result;
    result.error = "the poller is not running";
    // When the poller is not running, done runs at once on the caller's thread.
    return done(std::move(result));
  }
  // The GET is posted, so the loop's objects are touched only on the poller thread.
  asio::post(*io_, [this, url = std::move(url), limits, done = std::move(done)]() mutable {
    http_get(*io_, url, limits, std::move(done));
  });
}

PollResult MediaPoller::poll_once(const std::string& server, const std::string& url,
                                  FetchLimits limits) {
  // A private loop: run() returns once the single exchange ends, and by then the callback has
  // filled result.
  asio::io_context io(1);
  const double started = wall_seconds();
  PollResult result;
  http_get(io, url, limits, [&](FetchResult fetched) {
    result = parsed_result(server, started, std::move(fetched));
  });
  io.run();
  return result;
}

}  // namespace veltrane
