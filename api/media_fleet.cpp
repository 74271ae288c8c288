// MediaFleet: settings, the live set's store, the poller's results on the web thread.
#include "api/media_fleet.h"

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "common/hub_settings.h"
#include "fleet/media_servers_setting.h"
#include "streams/stream_registry.h"
#include "users/live_stream_writer.h"

namespace veltrane {

// The registry is held by reference and the destructor still writes from it, so the registry must
// outlive the fleet.
MediaFleet::MediaFleet(StreamRegistry& registry) : registry_(registry) {}

MediaFleet::~MediaFleet() {
  // The poller is stopped first so no result or tick can be posted while the last save drains the
  // registry's changes into the writer.
  stop();
  if (live_writer_) {
    save_live_set();  // the web thread has ended: the registry is ours
    live_writer_->finish();
  }
}

bool MediaFleet::configure(const MediaSettings& settings) {
  const DeclaredMediaServers declared = parse_media_servers(settings.servers);
  // A problem in media_servers returns before any server is declared, so a failed configure leaves
  // the registry untouched.
  if (!declared.problem.empty()) {
    log_line(LogLevel::error, LogArea::fleet, "media_servers: %s; start-up stopped.",
             declared.problem.c_str());
    return false;
  }
  for (const DeclaredMediaServer& d : declared.servers) {
    MediaServerStatus server;
    server.id = d.id;
    server.name = d.name;
    server.stats_url = d.stats_url;
    server.control_url = d.control_url;
    registry_.declare_server(std::move(server));
    // Only servers with a stats URL become poll targets; a server without one is still declared in
    // the registry but is never polled.
    if (!d.stats_url.empty()) targets_.push_back({d.id, d.stats_url});
  }
  // poll_seconds is whole seconds, turned into milliseconds here; for example 5 gives an interval
  // of 5000 ms.
  poll_options_.interval = std::chrono::milliseconds(1000 * settings.poll_seconds);
  poll_options_.limits.timeout = std::chrono::milliseconds(settings.poll_timeout_ms);
  poll_options_.limits.max_body_bytes = static_cast<std::size_t>(settings.stats_max_bytes);
  StreamRegistry::Limits limits = registry_.limits();
  // A stream goes stale after stale_intervals missed updates; for example update_seconds 10 and
  // stale_intervals 3 give 30 seconds.
  limits.stale_seconds = static_cast<double>(settings.update_seconds * settings.stale_intervals);
  registry_.set_limits(limits);
  return true;
}

bool MediaFleet::open(const char* path) {
  live_writer_ = std::make_unique<LiveStreamWriter>();
  std::vector<LiveStreamRow> rows;
  if (!live_writer_->open(path, rows)) return false;
  const double now = wall_seconds();
  for (const LiveStreamRow& row : rows) {
    registry_.restore(
        LiveChange{true, row.name, row.server, row.app, row.client_id, row.key_id, row.started},
        now);
  }
  bool overflowed = false;
  // Restoring records each row as a live change; draining the list here stops the next save from
  // writing the rows just read back to the store.
  registry_.take_live_changes(overflowed);  // what was restored is in the store already
  return true;
}

void MediaFleet::start(boost::asio::any_io_executor web) {
  // Both callbacks come from the poller, so each only posts to web: take, age and save then run on
  // the web thread, which is the only thread that touches the registry after start.
  poller_.start(
      targets_, poll_options_,
      [this, web](PollResult result) {
        boost::asio::post(
            web, [this, result = std::move(result)]() mutable { take(std::move(result)); });
      },
      [this, web] {
        boost::asio::post(web, [this] {
          // The registry is aged against the wall clock before saving, so streams that age out in
          // this tick reach the store in the same save.
          registry_.age(wall_seconds());
          save_live_set();
        });
      });
}

void MediaFleet::stop() {
  poller_.stop();
}

void MediaFleet::take(PollResult result) {
  ++polls_;
  if (result.ok) {
    registry_.reconcile(result.server, result.stats, result.started, wall_seconds());
  } else if (!result.unreachable) {
    ++poll_failures_;  // a lost answer or two: the server keeps its state until more fail
  } else {
    ++poll_failures_;
    const MediaServerStatus* before = registry_.server(result.server);
    // The warning is logged only on the first failure or when the error text changes, so a server
    // that stays down with the same error logs once.
    if (before == nullptr || !before->poll_failed || before->poll_error != result.error) {
      log_line(LogLevel::warning, LogArea::fleet, "Media server %s is unreachable: %s",
               log_safe(result.server).c_str(), log_safe(result.error).c_str());
    }
    registry_.server_unreachable(result.server, result.error, wall_seconds());
  }
  // Saving after every poll result queues this poll's changes to the live set at once.
  save_live_set();
}

void MediaFleet::save_live_set() {
  bool overflowed = false;
  std::vector<LiveChange> changes = registry_.take_live_changes(overflowed);
  // Nothing is written before open has made a writer, or when there are no changes and no
  // overflow.
  if (!live_writer_ || (changes.empty() && !overflowed)) return;
  auto row_of = [](const LiveChange& c) {
    return LiveStreamRow{c.name, c.server, c.app, c.client_id, c.key_id, c.started};
  };
  // After an overflow the change list cannot be trusted as a delta, so the registry's whole
  // current live set replaces the store's rows.
  if (overflowed) {
    std::vector<LiveStreamRow> rows;
    for (const LiveChange& c : registry_.live_set()) rows.push_back(row_of(c));
    live_writer_->replace(std::move(rows));
    return;
  }
  std::vector<LiveStreamDb::Change> queued;
  queued.reserve(changes.size());
  // on_air tells the writer whether the row is now on air or has gone off.
  for (const LiveChange& c : changes) queued.push_back({c.on_air, row_of(c)});
  live_writer_->queue(std::move(queued));
}

void MediaFleet::control(std::string url, std::function<void(FetchResult)> done,
                         boost::asio::any_io_executor web) {
  FetchLimits limits;
  // Control calls reuse the poll timeout but cap the answer at 4096 bytes, and done always runs on
  // the web thread, as the poll results do.
  limits.timeout = poll_options_.limits.timeout;
  limits.max_body_bytes = 4096;
  poller_.fetch(std::move(url), limits, [web, done = std::move(done)](FetchResult result) mutable {
    boost::asio::post(web, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  });
}

}  // namespace veltrane
