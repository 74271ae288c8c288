// StreamRegistry: the hub's picture of the fleet. Every media server (named by the host:port of
// its RTMP address, declared by the operator or met in a callback), and every stream by name with
// its places: the stream on one server, as origin (a publisher feeds it there) or as an edge's
// relay pulled from an origin, with that server's publisher, viewers, media and bandwidth.
//
// Two sources feed it: the servers' callbacks (record) and their statistics pages (reconcile),
// the statistics winning for what is on air. A server that sends update callbacks or is polled
// ages: what it stops refreshing becomes stale after `stale_seconds`, and ends after twice that;
// a server whose statistics cannot be fetched is unreachable and its streams stale at once.
// Stale places count neither as live nor for their viewers.
//
// Each callback costs O(places of its stream) (a handful); finding a stream by name is O(1).
// Memory is bounded: at most `capacity` streams (the one idle longest, else the one quiet
// longest, makes room for a new one), kMaxPlaces places per stream, kMaxServers servers,
// kMaxTrackedViewers viewer ids per place, kHistoryLength recent events per stream, the last
// `event_log_capacity` events; ended streams age out on expire().
//
// Pure: the caller passes the time. Owned by HubApi and used only on the web thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "streams/rtmp_stats.h"
#include "streams/stream_event.h"

namespace veltrane {

// Where a stream is published: the media server of its main place.
struct MediaServer {
  std::string caller;      // the address the callbacks came from
  std::string app;         // the application
  std::string tcurl_host;  // the server's host:port as the publisher wrote it
};

// One line of a stream's recent history.
struct StreamHistoryEntry {
  double time = 0;
  StreamEventKind kind = StreamEventKind::other;
  std::string client_id;
  std::string server;
};

// waiting: players asked for it but nobody publishes; live: on air on a server that is
// refreshed; stale: on air only where the hub has lost sight of it; ended: the publisher left.
enum class StreamState : std::uint8_t { waiting, live, stale, ended };
std::string_view state_name(StreamState state);

// origin: a publisher feeds the stream on that server; relay: the server pulls it from another.
enum class StreamRole : std::uint8_t { origin, relay };
std::string_view role_name(StreamRole role);

struct StreamMedia {
  std::string video_codec, audio_codec;
  int width = 0, height = 0;
  double frame_rate = 0;
  std::uint64_t bw_in = 0, bw_out = 0;  // bits per second
};

struct StreamViewer {
  std::string addr;
  double since = 0;    // when it started to play
  double seen = 0;     // its last callback or statistics
  bool relay = false;  // an edge pulling the stream: not a viewer
};

// The stream on one media server.
struct StreamPlace {
  static constexpr std::size_t kMaxTrackedViewers = 4096;

  std::string server;  // host:port of the server's RTMP address ("" while not known)
  std::string app;
  std::string caller;  // the address its callbacks came from
  StreamRole role = StreamRole::origin;
  std::string relay_from;  // a relay's origin, host:port
  std::string publisher_client_id;
  std::string publisher_addr;
  std::int64_t key_id = 0;  // the stream key of the admitted publish, 0 when unknown
  bool on_air = false;      // a publisher (or the relay) feeds it here
  bool stale = false;       // not refreshed in time, or its server is unreachable
  bool persisted = false;   // known only from the live set kept over a restart
  double started = 0;
  double seen = 0;  // the last callback or statistics about its publisher
  std::unordered_map<std::string, StreamViewer> viewers;  // by the server's client id
  std::size_t relays = 0;                                 // viewers that are relays
  std::size_t untracked_viewers = 0;                      // players beyond kMaxTrackedViewers
  StreamMedia media;

  // Players here; relays do not count, nor anything at a stale place.
  std::size_t viewer_count() const {
    return stale ? 0 : viewers.size() - relays + untracked_viewers;
  }
};

struct StreamRecord {
  static constexpr std::size_t kHistoryLength = 8;
  static constexpr std::size_t kMaxPlaces = 64;

  std::string name;
  StreamState state = StreamState::waiting;
  std::vector<StreamPlace> places;
  // The main place (the first live origin, else the first on air), in the form the events use.
  MediaServer server;
  std::string publisher_client_id;
  std::string publisher_addr;
  double started = 0;  // when the main place's publisher came on; 0 before any
  double ended = 0;    // when the last place went off air; 0 while on air or before any
  double last_event = 0;
  std::size_t viewers = 0;  // over all places
  bool published = false;   // ever on air
  std::array<StreamHistoryEntry, kHistoryLength> history{};
  std::size_t history_count = 0;  // events recorded so far; the newest is at (count-1) % length

  std::size_t viewer_count() const { return viewers; }
  // The place on that server, or nullptr.
  const StreamPlace* place(std::string_view server_id) const {
    for (const StreamPlace& p : places)
      if (p.server == server_id) return &p;
    return nullptr;
  }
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
  std::string server;   // host:port of the media server it concerns ("" when unknown)
  std::string refused;  // the admission's reason when the publish or play was refused
};

enum class ServerState : std::uint8_t { unknown, up, unreachable };
std::string_view server_state_name(ServerState state);

// A media server as the operator declared it (settings) or as callbacks named it.
struct MediaServerStatus {
  std::string id;           // host:port of its RTMP address
  std::string name;         // the operator's name for it
  std::string stats_url;    // its statistics page (rtmp_stat all), when declared
  std::string control_url;  // its control location (rtmp_control all), when declared
  bool declared = false;
  std::string caller;        // the address its last callback came from
  double last_callback = 0;  // 0: none yet
  double last_poll = 0;      // its last successful poll, 0: none yet
  bool polled = false;       // a poll has been answered or has failed
  bool poll_failed = false;  // the last poll failed
  std::string poll_error;
  bool sends_updates = false;  // update callbacks arrive from it
  std::uint64_t bw_in = 0, bw_out = 0, bytes_in = 0, bytes_out = 0;  // from its statistics
};

// A change to the set of publishers on air, for the copy kept over restarts.
struct LiveChange {
  bool on_air = false;  // true: added; false: gone
  std::string name, server, app, client_id;
  std::int64_t key_id = 0;
  double started = 0;
};

class StreamRegistry {
 public:
  static constexpr std::size_t kMaxServers = 1000;
  static constexpr std::size_t kMaxLiveChanges = 10000;

  struct Limits {
    std::size_t capacity = 10000;           // streams kept
    double retention_seconds = 600;         // how long an ended stream stays
    std::size_t event_log_capacity = 1000;  // events kept in the log
    double stale_seconds = 15;              // without a refresh: stale, and ended after twice
  };

  explicit StreamRegistry(Limits limits);
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Before the first event: new bounds (start-up settings).
  void set_limits(Limits limits);
  // Before the first event: a server the operator declared.
  void declare_server(MediaServerStatus server);

  // Records one accepted event at time now (seconds).
  void record(const StreamEventFields& event, double now);
  // Logs a publish or play the admission refused; the stream is not touched.
  void record_refused(const StreamEventFields& event, std::string_view reason, double now);
  // A publisher known from the live set kept over a restart: on air until its server's
  // statistics or callbacks say otherwise.
  void restore(const LiveChange& live, double now);
  // What the server's statistics page said; poll_started is when the request went out (what a
  // callback changed after it stands).
  void reconcile(std::string_view server, const RtmpStats& stats, double poll_started, double now);
  // The server's statistics could not be fetched: unreachable, its places stale.
  void server_unreachable(std::string_view server, std::string_view error, double now);
  // Marks stale, then ends, what the ageing servers stopped refreshing. O(streams).
  void age(double now);
  // Forgets the idle streams (ended or waiting without viewers) whose last event is older than
  // the retention. Costs O(number forgotten).
  void expire(double now);

  // The stream with this name, or nullptr.
  const StreamRecord* find(std::string_view name) const;
  // The stream if it is live, or nullptr.
  const StreamRecord* find_live(std::string_view name) const;
  // Publishers on air (origin places, not stale) for name, on all servers.
  int publishers(std::string_view name) const;

  // Visits the streams, those on air or with viewers first, each group newest event first.
  template <typename Visit>
  void for_each_stream(Visit visit) const {
    for (auto it = active_.rbegin(); it != active_.rend(); ++it) visit(**it);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) visit(**it);
  }
  const std::map<std::string, MediaServerStatus, std::less<>>& servers() const { return servers_; }
  const MediaServerStatus* server(std::string_view id) const;
  ServerState server_state(const MediaServerStatus& server, double now) const;
  // The event log, oldest first.
  const std::deque<LoggedStreamEvent>& events() const { return events_; }
  // The changes to the publishers on air since the last call; overflowed is set when more than
  // kMaxLiveChanges piled up (the whole set must then be written anew).
  std::vector<LiveChange> take_live_changes(bool& overflowed);
  // Every publisher on air now.
  std::vector<LiveChange> live_set() const;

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
  Slot* find_slot(std::string_view name);
  void make_room();
  void reorder(Slot& slot);  // moves the slot to the back of the list its state belongs to
  void forget(Slot& slot);
  // Recomputes the record's state, main place and viewers after a change, and the totals.
  void summarise(StreamRecord& record, double now);
  StreamPlace* place_for(StreamRecord& record, std::string_view server, bool make);
  // The server of a relay publisher's event without a tcUrl: where it already relays, else the
  // place that a player is waiting at (the pull follows a play there).
  std::string relay_server(const StreamRecord& record, std::string_view origin,
                           std::string_view client_id) const;
  void go_on_air(StreamRecord& record, StreamPlace& place, const StreamEventFields& event,
                 double now);
  void go_off_air(StreamRecord& record, StreamPlace& place);
  void add_viewer(StreamPlace& place, std::string_view client_id, const StreamViewer& viewer);
  void remove_viewer(StreamPlace& place, std::string_view client_id);
  void drop_empty_places(StreamRecord& record);
  MediaServerStatus* touch_server(std::string_view id);
  void note_live_change(const StreamRecord& record, const StreamPlace& place, bool on_air);
  LoggedStreamEvent* log_event(const StreamEventFields& event, StreamEventKind kind,
                               std::string_view server, double now);
  bool ages(std::string_view server) const;

  Limits limits_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  // The map's nodes never move, so the lists point into them.
  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> streams_;
  Order active_;  // on air, or with viewers: by last event, oldest first
  Order idle_;    // ended or waiting without viewers: by last event, oldest first
  std::map<std::string, MediaServerStatus, std::less<>> servers_;
  std::deque<LoggedStreamEvent> events_;
  std::vector<LiveChange> live_changes_;
  bool live_changes_overflowed_ = false;
  std::array<std::uint64_t, kStreamEventKindCount> kind_counts_{};
  std::array<std::uint64_t, kStreamRouteCount> route_counts_{};
  std::uint64_t sequence_ = 0;
  std::uint64_t streams_seen_ = 0;
  std::uint64_t evicted_ = 0;
  std::size_t live_ = 0;
  std::size_t viewers_ = 0;
};

}  // namespace veltrane
