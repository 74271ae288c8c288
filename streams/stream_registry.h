// StreamRegistry: every stream the media servers reported, by name, with its state, its media
// server, its publisher, its viewers and its recent history; and the log of the last events.
// Each event costs O(1) (amortised over the hash map's growth); finding a stream by name is
// O(1). Memory is bounded: at most `capacity` streams (the one idle longest, else the one
// quiet longest, makes room for a new one), streams ended longer than `retention_seconds` age
// out on expire(), each stream tracks at most kMaxTrackedViewers viewer ids and
// kHistoryLength recent events, and the event log keeps the last `event_log_capacity` events.
//
// Pure: the caller passes the time. Owned by HubApi and used only on the web thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "streams/stream_event.h"

namespace veltrane {

// Where a stream is published: the media server that posted the publish callback.
struct MediaServer {
  std::string caller;      // the address the callbacks came from
  std::string app;         // the application
  std::string tcurl_host;  // the host the publisher connected to, as it wrote it
};

// One line of a stream's recent history.
struct StreamHistoryEntry {
  double time = 0;
  StreamEventKind kind = StreamEventKind::other;
  std::string client_id;
};

// waiting: players asked for it but nobody publishes; live: a publisher is on; ended: the
// publisher left (players may still be counted until they leave too).
enum class StreamState : std::uint8_t { waiting, live, ended };
std::string_view state_name(StreamState state);

struct StreamRecord {
  static constexpr std::size_t kMaxTrackedViewers = 4096;
  static constexpr std::size_t kHistoryLength = 8;

  std::string name;
  StreamState state = StreamState::waiting;
  MediaServer server;
  std::string publisher_client_id;
  std::string publisher_addr;
  double started = 0;  // the last publish, 0 before any
  double ended = 0;    // the last publish_done, 0 while live or before any
  double last_event = 0;
  std::unordered_set<std::string> viewers;  // the players' client ids
  std::size_t untracked_viewers = 0;        // players beyond kMaxTrackedViewers
  std::array<StreamHistoryEntry, kHistoryLength> history{};
  std::size_t history_count = 0;  // events recorded so far; the newest is at (count-1) % length

  std::size_t viewer_count() const { return viewers.size() + untracked_viewers; }
  // The recent history, oldest first.
  template <typename Visit>
  void for_each_history(Visit visit) const {
    const std::size_t n = history_count < kHistoryLength ? history_count : kHistoryLength;
    for (std::size_t i = history_count - n; i < history_count; ++i)
      visit(history[i % kHistoryLength]);
  }
};

// One entry of the event log.
struct LoggedStreamEvent {
  std::uint64_t sequence = 0;  // 1 for the first event since start
  double time = 0;
  StreamRoute route = StreamRoute::notice;
  StreamEventKind kind = StreamEventKind::other;
  std::string call, name, client_id, tcurl, app, addr, caller;
};

class StreamRegistry {
 public:
  struct Limits {
    std::size_t capacity = 10000;           // streams kept
    double retention_seconds = 600;         // how long an ended stream stays
    std::size_t event_log_capacity = 1000;  // events kept in the log
  };

  explicit StreamRegistry(Limits limits);
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Before the first event: new bounds (start-up settings).
  void set_limits(Limits limits);
  // Records one accepted event at time now (seconds).
  void record(const StreamEventFields& event, double now);
  // Forgets the idle streams (ended or waiting without viewers) whose last event is older than
  // the retention. Costs O(number forgotten).
  void expire(double now);

  // The stream with this name, or nullptr.
  const StreamRecord* find(std::string_view name) const;
  // The stream if a publisher is on, or nullptr: where it is live.
  const StreamRecord* find_live(std::string_view name) const;

  // Visits the streams, those with a publisher or viewers first, each group newest event first.
  template <typename Visit>
  void for_each_stream(Visit visit) const {
    for (auto it = active_.rbegin(); it != active_.rend(); ++it) visit(**it);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) visit(**it);
  }
  // The event log, oldest first.
  const std::deque<LoggedStreamEvent>& events() const { return events_; }

  std::size_t size() const { return streams_.size(); }
  std::size_t live_count() const { return live_; }
  std::size_t viewer_total() const { return viewers_; }
  std::uint64_t events_of(StreamEventKind kind) const {
    return kind_counts_[static_cast<std::size_t>(kind)];
  }
  std::uint64_t events_on(StreamRoute route) const {
    return route_counts_[static_cast<std::size_t>(route)];
  }
  std::uint64_t streams_seen() const { return streams_seen_; }
  std::uint64_t evicted() const { return evicted_; }
  const Limits& limits() const { return limits_; }

 private:
  using Order = std::list<StreamRecord*>;
  struct Slot {
    StreamRecord record;
    Order::iterator position;  // in active_ or idle_
    bool in_active = false;
  };

  Slot* find_or_make(std::string_view name, double now);
  void make_room();
  void place(Slot& slot);  // moves the slot to the back of the list its state belongs to
  void forget(Slot& slot);
  void set_state(StreamRecord& record, StreamState state);
  void add_viewer(StreamRecord& record, std::string_view client_id);
  void remove_viewer(StreamRecord& record, std::string_view client_id);
  void log_event(const StreamEventFields& event, StreamEventKind kind, double now);

  Limits limits_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  // The map's nodes never move, so the lists point into them.
  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> streams_;
  Order active_;  // live, or with viewers: by last event, oldest first
  Order idle_;    // ended or waiting without viewers: by last event, oldest first
  std::deque<LoggedStreamEvent> events_;
  std::array<std::uint64_t, kStreamEventKindCount> kind_counts_{};
  std::array<std::uint64_t, kStreamRouteCount> route_counts_{};
  std::uint64_t sequence_ = 0;
  std::uint64_t streams_seen_ = 0;
  std::uint64_t evicted_ = 0;
  std::size_t live_ = 0;
  std::size_t viewers_ = 0;
};

}  // namespace veltrane
