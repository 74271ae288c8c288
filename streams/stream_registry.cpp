// StreamRegistry: what each callback and each statistics page does to a stream's places, the
// servers, ageing, the two recency lists and the log.
#include "streams/stream_registry.h"

#include <algorithm>
#include <unordered_set>

namespace veltrane {

// Gives each stream state the name used for it in text output; a value outside the four
// enumerators reaches the fallback after the switch.
std::string_view state_name(StreamState state) {
  switch (state) {
    case StreamState::waiting:
      return "waiting";
    case StreamState::live:
      return "live";
    case StreamState::stale:
      return "stale";
    case StreamState::ended:
      return "ended";
  }
  return "ended";
}

std::string_view role_name(StreamRole role) {
  return role == StreamRole::relay ? "relay" : "origin";
}

std::string_view server_state_name(ServerState state) {
  switch (state) {
    case ServerState::up:
      return "up";
    case ServerState::unreachable:
      return "unreachable";
    case ServerState::unknown:
      return "unknown";
  }
  return "unknown";
}

StreamRegistry::StreamRegistry(Limits limits) {
  set_limits(limits);
}

// Clamps the limits so that capacity is at least 1 and stale_seconds is positive. With capacity 0,
// find_or_make would call make_room while both orders are empty. A stale_seconds of 0 becomes 1: a
// place last seen at 100 then turns stale after 101 and goes off air after 102.
void StreamRegistry::set_limits(Limits limits) {
  limits_ = limits;
  if (limits_.capacity < 1) limits_.capacity = 1;
  if (limits_.stale_seconds <= 0) limits_.stale_seconds = 1;
}

// Replaces any entry with the same id wholesale, which resets its poll results and last callback
// time.
void StreamRegistry::declare_server(MediaServerStatus server) {
  server.declared = true;
  // The id is copied before the move, because the same call both moves the server into the map and
  // needs its id as the key.
  const std::string id = server.id;
  servers_.insert_or_assign(id, std::move(server));
}

// Returns the known server, or makes one that holds only its id. It returns null for an empty id
// and for a new id once kMaxServers are known, so callers skip their server updates in those
// cases.
MediaServerStatus* StreamRegistry::touch_server(std::string_view id) {
  if (id.empty()) return nullptr;
  if (auto found = servers_.find(id); found != servers_.end()) return &found->second;
  if (servers_.size() >= kMaxServers) return nullptr;
  MediaServerStatus& made = servers_[std::string(id)];
  made.id = id;
  return &made;
}

const MediaServerStatus* StreamRegistry::server(std::string_view id) const {
  const auto found = servers_.find(id);
  return found == servers_.end() ? nullptr : &found->second;
}

// A poll result, when there is one, decides the state. A server that has a stats URL but has not
// been polled yet is unknown. Otherwise a recent callback makes it up: with stale_seconds 30 and a
// callback at 100, it is up at 125 and unknown at 131. A server with no callback yet stays
// unknown.
ServerState StreamRegistry::server_state(const MediaServerStatus& s, double now) const {
  if (s.polled) return s.poll_failed ? ServerState::unreachable : ServerState::up;
  if (!s.stats_url.empty()) return ServerState::unknown;  // declared, not polled yet
  return s.last_callback > 0 && now - s.last_callback <= limits_.stale_seconds
             ? ServerState::up
             : ServerState::unknown;
}

// Only places on servers that send update callbacks or are polled get aged, since only these two
// paths refresh a place's seen time. An unknown server is not aged.
bool StreamRegistry::ages(std::string_view id) const {
  const MediaServerStatus* s = server(id);
  return s != nullptr && (s->sends_updates || !s->stats_url.empty());
}

// Finds a record's place on a server by linear search. When make is set and the record has fewer
// than kMaxPlaces places, it appends a new one. The pointer returned points into the places vector
// and is invalidated by any later append or by drop_empty_places.
StreamPlace* StreamRegistry::place_for(StreamRecord& record, std::string_view server, bool make) {
  for (StreamPlace& p : record.places)
    if (p.server == server) return &p;
  if (!make || record.places.size() >= StreamRecord::kMaxPlaces) return nullptr;
  StreamPlace& made = record.places.emplace_back();
  made.server = server;
  return &made;
}

// A relay's callbacks carry no tcUrl, so the relay's server is inferred. First choice is the
// server of an earlier place with the same origin and publisher client id, if that server is
// known.
std::string StreamRegistry::relay_server(const StreamRecord& record, std::string_view origin,
                                         std::string_view client_id) const {
  const StreamPlace* unplaced = nullptr;  // the same relay, its server not known yet
  for (const StreamPlace& p : record.places) {
    if (p.role == StreamRole::relay && p.relay_from == origin &&
        p.publisher_client_id == client_id) {
      if (!p.server.empty()) return p.server;
      unplaced = &p;
    }
  }
  // Otherwise it takes the off-air place on a known server other than the origin whose viewer
  // arrived last, which is taken to be the server that just pulled the stream. If there is none,
  // the result is the unplaced relay's empty server, or an empty string.
  const StreamPlace* waiting = nullptr;
  double latest = -1;
  for (const StreamPlace& p : record.places) {
    if (p.on_air || p.server == origin || p.server.empty()) continue;
    for (const auto& [id, viewer] : p.viewers) {
      if (viewer.since > latest) {
        latest = viewer.since;
        waiting = &p;
      }
    }
  }
  if (waiting != nullptr) return waiting->server;
  return unplaced != nullptr ? unplaced->server : std::string();
}

// Queues on-air and off-air changes of origin places only. When the queue is full, it is emptied
// and the overflow flag is set, so the next taker learns that changes were lost; live_set gives
// the whole current set.
void StreamRegistry::note_live_change(const StreamRecord& record, const StreamPlace& place,
                                      bool on_air) {
  if (place.role != StreamRole::origin) return;
  if (live_changes_.size() >= kMaxLiveChanges) {
    live_changes_.clear();
    live_changes_overflowed_ = true;
  }
  live_changes_.push_back(LiveChange{on_air, record.name, place.server, place.app,
                                     place.publisher_client_id, place.key_id, place.started});
}

// Taking the changes clears both the flag and the queue.
std::vector<LiveChange> StreamRegistry::take_live_changes(bool& overflowed) {
  overflowed = live_changes_overflowed_;
  live_changes_overflowed_ = false;
  std::vector<LiveChange> out;
  out.swap(live_changes_);
  return out;
}

// Snapshot of every origin place on air, stale ones included, in the order the map iterates.
std::vector<LiveChange> StreamRegistry::live_set() const {
  std::vector<LiveChange> out;
  for (const auto& [name, slot] : streams_) {
    for (const StreamPlace& p : slot.record.places) {
      if (p.on_air && p.role == StreamRole::origin) {
        out.push_back(
            LiveChange{true, name, p.server, p.app, p.publisher_client_id, p.key_id, p.started});
      }
    }
  }
  return out;
}

// The same publisher already on air counts as an update: no live change is queued, and started is
// kept. A different publisher first queues an off-air change for the old one, then an on-air
// change for the new one. started is backdated by elapsed, so now 1000 with elapsed 40 gives 960.
void StreamRegistry::go_on_air(StreamRecord& record, StreamPlace& place,
                               const StreamEventFields& event, double now) {
  const bool same = place.on_air && place.publisher_client_id == event.client_id;
  if (place.on_air && !same) note_live_change(record, place, false);
  const std::string_view origin = relay_origin(event.flashver, event.addr);
  place.role = origin.empty() ? StreamRole::origin : StreamRole::relay;
  place.relay_from = origin;
  if (!event.app.empty()) place.app = event.app;
  if (!event.caller.empty()) place.caller = event.caller;
  place.publisher_client_id = event.client_id;
  place.publisher_addr = event.addr;
  // A nonzero key always replaces the stored one. A zero key from the same publisher keeps the key
  // already known.
  if (event.key_id != 0 || !same) place.key_id = event.key_id;
  if (!same) place.started = event.elapsed >= 0 ? now - event.elapsed : now;
  place.on_air = true;
  place.stale = false;
  place.persisted = false;
  place.seen = now;
  record.published = true;
  if (!same) note_live_change(record, place, true);
}

// Does nothing for a place already off air, so repeated ends queue only one change. Clears the
// media description.
void StreamRegistry::go_off_air(StreamRecord& record, StreamPlace& place) {
  if (!place.on_air) return;
  note_live_change(record, place, false);
  place.on_air = false;
  place.stale = false;
  place.persisted = false;
  place.media = StreamMedia{};
}

// A known viewer only gets its seen time and address refreshed, keeping since and the relay flag.
// A new viewer beyond kMaxTrackedViewers is only counted. The relays counter follows the relay
// flags of tracked viewers.
void StreamRegistry::add_viewer(StreamPlace& place, std::string_view client_id,
                                const StreamViewer& viewer) {
  if (auto found = place.viewers.find(std::string(client_id)); found != place.viewers.end()) {
    found->second.seen = viewer.seen;
    found->second.addr = viewer.addr.empty() ? found->second.addr : viewer.addr;
    return;
  }
  if (place.viewers.size() >= StreamPlace::kMaxTrackedViewers) {
    ++place.untracked_viewers;
    return;
  }
  place.viewers.emplace(std::string(client_id), viewer);
  if (viewer.relay) ++place.relays;
}

// An unknown id is taken as one of the untracked viewers, and that count never goes below zero.
void StreamRegistry::remove_viewer(StreamPlace& place, std::string_view client_id) {
  if (const auto found = place.viewers.find(std::string(client_id)); found != place.viewers.end()) {
    if (found->second.relay) --place.relays;
    place.viewers.erase(found);
  } else if (place.untracked_viewers > 0) {
    --place.untracked_viewers;
  }
}

// Removes places that are off air and have no viewers at all. This invalidates pointers into
// places.
void StreamRegistry::drop_empty_places(StreamRecord& record) {
  std::erase_if(record.places, [](const StreamPlace& p) {
    return !p.on_air && p.viewers.empty() && p.untracked_viewers == 0;
  });
}

// Recomputes a record from its places. Any fresh place on air makes it live; places on air that
// are all stale make it stale; otherwise it is ended if it was ever published, and waiting if not.
// The shown server and publisher come from the main place. The registry totals change by the
// difference from before, so calling this twice is harmless.
void StreamRegistry::summarise(StreamRecord& r, double now) {
  drop_empty_places(r);
  const StreamState before = r.state;
  const std::size_t viewers_before = r.viewers;
  const StreamPlace* main = nullptr;
  bool live = false;
  bool on_air = false;
  std::size_t viewers = 0;
  for (const StreamPlace& p : r.places) {
    viewers += p.viewer_count();
    if (!p.on_air) continue;
    on_air = true;
    const bool fresh = !p.stale;
    live = live || fresh;
    // A fresh place beats a stale one, and at equal freshness an origin beats a relay. Example:
    // origin A is stale and relay B is fresh; A is taken first, then B replaces it, and the record
    // is live.
    const bool better =
        main == nullptr || (fresh && main->stale) ||
        (fresh == !main->stale && p.role == StreamRole::origin && main->role == StreamRole::relay);
    if (better) main = &p;
  }
  if (live) {
    r.state = StreamState::live;
  } else if (on_air) {
    r.state = StreamState::stale;
  } else {
    r.state = r.published ? StreamState::ended : StreamState::waiting;
  }
  if (main != nullptr) {
    r.server = MediaServer{main->caller, main->app, main->server};
    r.publisher_client_id = main->publisher_client_id;
    r.publisher_addr = main->publisher_addr;
    r.started = main->started;
    r.ended = 0;
  } else if ((before == StreamState::live || before == StreamState::stale) &&
             r.state == StreamState::ended) {
    r.ended = now;
  }
  r.viewers = viewers;
  // Example: a record that had 3 viewers and now has 5 adds 2 to the total.
  viewers_ = viewers_ - viewers_before + viewers;
  if (before == StreamState::live) --live_;
  if (r.state == StreamState::live) ++live_;
}

// Applies one callback. It locates the server, finds or makes the stream, logs the event, updates
// the server, resolves a generic end, applies the event to the place, keeps history, and then
// re-summarises and reorders.
void StreamRegistry::record(const StreamEventFields& event, double now) {
  const StreamEventKind reported = classify_stream_event(event.route, event.call);
  ++route_counts_[static_cast<std::size_t>(event.route)];
  ++kind_counts_[static_cast<std::size_t>(reported)];
  StreamEventKind kind = reported;

  // Which server the event concerns: its tcUrl's host:port; a relay's events carry no tcUrl.
  const std::string_view origin = relay_origin(event.flashver, event.addr);
  const bool relay_event = event.tcurl.empty() && !origin.empty();
  std::string server(tcurl_host(event.tcurl));
  const bool update_publish = event.call == "update_publish";
  const bool update_play = event.call == "update_play";
  // Only a start (or an update of something on air, after a restart of the hub) makes a stream
  // known; an end for an unknown name is logged only.
  const bool starts = kind == StreamEventKind::publish || kind == StreamEventKind::play ||
                      update_publish || update_play;
  // Only starts and updates create a stream. An end for an unknown name finds no slot and stops
  // after logging.
  Slot* slot = starts ? find_or_make(event.name, now) : find_slot(event.name);
  if (slot != nullptr && relay_event) server = relay_server(slot->record, origin, event.client_id);
  // Logging comes before the slot check, so events for unknown names are still logged.
  log_event(event, reported, server, now);
  if (MediaServerStatus* s = touch_server(server)) {
    s->last_callback = now;
    if (!event.caller.empty()) s->caller = event.caller;
    if (update_publish || update_play) s->sends_updates = true;
  }
  if (slot == nullptr) return;
  StreamRecord& r = slot->record;
  // The generic end names no role: the publisher's client id tells it apart from a player.
  if (kind == StreamEventKind::done) {
    const StreamPlace* p = r.place(server);
    kind = p != nullptr && p->on_air && p->publisher_client_id == event.client_id
               ? StreamEventKind::publish_done
               : StreamEventKind::play_done;
  }
  // Places are made only for starting events. The pointer stays usable until summarise drops empty
  // places, so every use of it comes before that call.
  StreamPlace* place = place_for(r, server, starts);
  if (place != nullptr) {
    if (place->caller.empty() && !event.caller.empty()) place->caller = event.caller;
    if (place->app.empty() && !event.app.empty()) place->app = event.app;
  }
  switch (kind) {
    case StreamEventKind::publish:
      if (place != nullptr) go_on_air(r, *place, event, now);
      break;
    case StreamEventKind::play:
      if (place != nullptr) {
        add_viewer(*place, event.client_id,
                   StreamViewer{std::string(event.addr), now, now,
                                event.flashver == kRelayPlayerFlashver});
      }
      break;
    case StreamEventKind::publish_done:
      // Only the publisher that is on ends its place (a late end of an earlier one does not).
      if (place != nullptr && place->on_air &&
          (event.client_id.empty() || place->publisher_client_id == event.client_id)) {
        go_off_air(r, *place);
      }
      break;
    case StreamEventKind::play_done:
      if (place != nullptr) remove_viewer(*place, event.client_id);
      break;
    case StreamEventKind::done:
    case StreamEventKind::other:
      if (place == nullptr) break;
      // An update from the publisher already on air only refreshes the place. Any other update
      // puts the place on air.
      if (update_publish) {
        if (place->on_air && place->publisher_client_id == event.client_id) {
          place->seen = now;
          place->stale = false;
          place->persisted = false;
        } else {
          go_on_air(r, *place, event, now);  // on air before the hub (re)started
        }
      } else if (update_play) {
        // An updating player's since is backdated by elapsed (now 500 with elapsed 120 gives 380).
        // A viewer already known keeps its since.
        add_viewer(
            *place, event.client_id,
            StreamViewer{std::string(event.addr), event.elapsed >= 0 ? now - event.elapsed : now,
                         now, event.flashver == kRelayPlayerFlashver});
      }
      break;
  }
  // A server whose statistics cannot be fetched stays unreachable until they can: what its
  // callbacks say shows as stale, never as live.
  if (const MediaServerStatus* s = this->server(server);
      place != nullptr && place->on_air && s != nullptr && s->poll_failed) {
    place->stale = true;
  }
  r.last_event = now;
  // History is a ring indexed by the count. With a length of 8, the ninth event (count 8)
  // overwrites slot 0.
  StreamHistoryEntry& line = r.history[r.history_count % StreamRecord::kHistoryLength];
  line.time = now;
  line.kind = kind;
  line.client_id.assign(event.client_id);
  line.server = server;
  ++r.history_count;
  // summarise comes before reorder, because reorder reads the new state and viewer count.
  summarise(r, now);
  reorder(*slot);
}

// Logs a refused event with its reason. It touches no stream, server or counters, and takes the
// server from the tcUrl host without resolving relays.
void StreamRegistry::record_refused(const StreamEventFields& event, std::string_view reason,
                                    double now) {
  LoggedStreamEvent* logged = log_event(event, classify_stream_event(event.route, event.call),
                                        tcurl_host(event.tcurl), now);
  if (logged != nullptr) logged->refused = reason;
}

// Rebuilds an origin place on air from a saved live change. It skips the place if it cannot be
// made or is already on air. It sets the place's fields directly instead of calling go_on_air, so
// no live change is queued, and it marks the place persisted.
void StreamRegistry::restore(const LiveChange& live, double now) {
  Slot* slot = find_or_make(live.name, now);
  StreamRecord& r = slot->record;
  StreamPlace* p = place_for(r, live.server, true);
  if (p == nullptr || p->on_air) return;
  p->role = StreamRole::origin;
  p->app = live.app;
  p->publisher_client_id = live.client_id;
  p->key_id = live.key_id;
  p->started = live.started;
  p->on_air = true;
  p->persisted = true;
  p->seen = now;
  r.published = true;
  r.last_event = now;
  summarise(r, now);
  reorder(*slot);
}

// Applies one statistics poll of a server. Each listed stream gets a fresh place, its players as
// viewers, and its publisher on air. Anything the page no longer shows is removed unless a
// callback refreshed it after poll_started, so callbacks that arrive during the poll survive.
void StreamRegistry::reconcile(std::string_view server, const RtmpStats& stats, double poll_started,
                               double now) {
  if (MediaServerStatus* s = touch_server(server)) {
    s->polled = true;
    s->poll_failed = false;
    s->poll_error.clear();
    s->last_poll = now;
    s->bw_in = stats.bw_in;
    s->bw_out = stats.bw_out;
    s->bytes_in = stats.bytes_in;
    s->bytes_out = stats.bytes_out;
  }
  // The views point into stats, which outlives this call.
  std::unordered_set<std::string_view> listed;
  for (const StatStream& s : stats.streams) {
    listed.insert(s.name);
    Slot* slot = find_or_make(s.name, now);
    StreamRecord& r = slot->record;
    StreamPlace* p = place_for(r, server, true);
    if (p == nullptr) continue;
    p->stale = false;  // the server answers again
    if (p->app.empty()) p->app = s.app;
    const StatClient* publisher = nullptr;
    std::unordered_set<std::string_view> players;
    for (const StatClient& c : s.clients) {
      if (c.publishing) {
        publisher = &c;
        continue;
      }
      players.insert(c.id);
      add_viewer(*p, c.id,
                 StreamViewer{c.address, now - c.seconds, now, c.flashver == kRelayPlayerFlashver});
    }
    for (auto it = p->viewers.begin(); it != p->viewers.end();) {
      if (!players.contains(it->first) && it->second.seen < poll_started) {
        if (it->second.relay) --p->relays;
        it = p->viewers.erase(it);
      } else {
        ++it;
      }
    }
    // When the page lists fewer players than can be tracked, all of them fit, so the untracked
    // count is reset.
    if (players.size() < StreamPlace::kMaxTrackedViewers) p->untracked_viewers = 0;
    if (publisher != nullptr) {
      StreamEventFields fields;
      fields.name = s.name;
      fields.client_id = publisher->id;
      fields.addr = publisher->address;
      fields.flashver = publisher->flashver;
      fields.app = s.app;
      fields.elapsed = publisher->seconds;
      // The stored key is carried over only for the same publisher; a new publisher gets key 0.
      fields.key_id = p->publisher_client_id == publisher->id ? p->key_id : 0;
      go_on_air(r, *p, fields, now);
      // The media is set after go_on_air, which leaves it unchanged for a place already on air.
      p->media = StreamMedia{s.video_codec, s.audio_codec, s.width, s.height,
                             s.frame_rate,  s.bw_in,       s.bw_out};
    } else if (p->on_air && p->seen < poll_started) {
      go_off_air(r, *p);
    }
    // Once the relay's server is known, an earlier place for the same relay that had no server is
    // merged away.
    if (publisher != nullptr && p->role == StreamRole::relay) {
      // The same relay seen earlier by callbacks alone, before its server was known.
      const std::string from = p->relay_from;
      std::erase_if(r.places, [&](const StreamPlace& other) {
        return other.server.empty() && other.role == StreamRole::relay &&
               other.relay_from == from && other.publisher_client_id == publisher->id;
      });
    }
    summarise(r, now);
    reorder(*slot);
  }
  // What the page no longer lists has left this server, unless a callback said otherwise since.
  std::vector<Slot*> touched;
  for (auto& [name, slot] : streams_) {
    if (listed.contains(name)) continue;
    for (StreamPlace& p : slot.record.places) {
      if (p.server != server) continue;
      if (p.on_air && p.seen < poll_started) go_off_air(slot.record, p);
      std::erase_if(p.viewers, [&](const auto& v) {
        if (v.second.seen >= poll_started) return false;
        if (v.second.relay) --p.relays;
        return true;
      });
      p.untracked_viewers = 0;
      p.stale = false;
      touched.push_back(&slot);
    }
  }
  for (Slot* slot : touched) {
    summarise(slot->record, now);
    reorder(*slot);
  }
}

// Marks the server failed and every place on it stale, without taking any place off air. A record
// turns stale only if no other fresh place is on air.
void StreamRegistry::server_unreachable(std::string_view server, std::string_view error,
                                        double now) {
  if (MediaServerStatus* s = touch_server(server)) {
    s->polled = true;
    s->poll_failed = true;
    s->poll_error = error;
  }
  for (auto& [name, slot] : streams_) {
    bool changed = false;
    for (StreamPlace& p : slot.record.places) {
      if (p.server == server && !p.stale) {
        p.stale = true;
        changed = true;
      }
    }
    if (changed) {
      summarise(slot.record, now);
      reorder(slot);
    }
  }
}

// Ages places on servers that ages() accepts. With stale_seconds 30 and seen at 100, a place on
// air turns stale at 131 (at once if its server is unreachable) and goes off air at 161. Tracked
// viewers unseen for more than 30 seconds are dropped; untracked counts are left as they are.
void StreamRegistry::age(double now) {
  const double stale_after = limits_.stale_seconds;
  for (auto& [name, slot] : streams_) {
    bool changed = false;
    for (StreamPlace& p : slot.record.places) {
      if (!ages(p.server)) continue;
      const MediaServerStatus* s = server(p.server);
      const bool unreachable = s != nullptr && s->poll_failed;
      if (p.on_air && now - p.seen > 2 * stale_after) {
        go_off_air(slot.record, p);
        changed = true;
      } else if (p.on_air && !p.stale && (unreachable || now - p.seen > stale_after)) {
        p.stale = true;
        changed = true;
      }
      const std::size_t before = p.viewers.size();
      std::erase_if(p.viewers, [&](const auto& v) {
        if (now - v.second.seen <= stale_after) return false;
        if (v.second.relay) --p.relays;
        return true;
      });
      changed = changed || before != p.viewers.size();
    }
    if (changed) {
      summarise(slot.record, now);
      reorder(slot);
    }
  }
}

// Forgets idle streams from the front of the idle order whose last event is older than the
// retention, stopping at the first one still kept. Active streams never expire here.
void StreamRegistry::expire(double now) {
  while (!idle_.empty() && idle_.front()->last_event + limits_.retention_seconds < now) {
    forget(streams_.find(idle_.front()->name)->second);
  }
}

const StreamRecord* StreamRegistry::find(std::string_view name) const {
  const auto found = streams_.find(name);
  return found == streams_.end() ? nullptr : &found->second.record;
}

StreamRegistry::Slot* StreamRegistry::find_slot(std::string_view name) {
  const auto found = streams_.find(name);
  return found == streams_.end() ? nullptr : &found->second;
}

// Only a live record is returned; a stale one gives null.
const StreamRecord* StreamRegistry::find_live(std::string_view name) const {
  const StreamRecord* record = find(name);
  return record != nullptr && record->state == StreamState::live ? record : nullptr;
}

// Counts the fresh origin places on air; relays and stale places are not counted.
int StreamRegistry::publishers(std::string_view name) const {
  const StreamRecord* record = find(name);
  if (record == nullptr) return 0;
  int count = 0;
  for (const StreamPlace& p : record->places)
    count += p.on_air && !p.stale && p.role == StreamRole::origin ? 1 : 0;
  return count;
}

// When the registry is full, it evicts one stream before inserting. The record's name is copied
// from the map key, and a new stream starts at the end of the idle order.
StreamRegistry::Slot* StreamRegistry::find_or_make(std::string_view name, double now) {
  if (auto found = streams_.find(name); found != streams_.end()) return &found->second;
  if (streams_.size() >= limits_.capacity) make_room();
  auto [it, inserted] = streams_.try_emplace(std::string(name));
  Slot& slot = it->second;
  slot.record.name = it->first;
  slot.record.last_event = now;
  slot.position = idle_.insert(idle_.end(), &slot.record);
  slot.in_active = false;
  ++streams_seen_;
  return &slot;
}

// Evicts the front of the idle order, or the front of the active order when nothing is idle, even
// if that stream is live.
void StreamRegistry::make_room() {
  Order& oldest = idle_.empty() ? active_ : idle_;
  forget(streams_.find(oldest.front()->name)->second);
  ++evicted_;
}

// A stream is active while it is live, stale or has viewers. Each reorder moves it to the end of
// its order, so the front is the one least recently reordered.
void StreamRegistry::reorder(Slot& slot) {
  const StreamRecord& r = slot.record;
  const bool active =
      r.state == StreamState::live || r.state == StreamState::stale || r.viewer_count() > 0;
  Order& from = slot.in_active ? active_ : idle_;
  Order& to = active ? active_ : idle_;
  to.splice(to.end(), from, slot.position);
  slot.in_active = active;
}

// Takes every place off air first, so the queued live changes report the stream as gone. Then it
// removes the stream's share of the totals and erases it from its order and from the map.
void StreamRegistry::forget(Slot& slot) {
  StreamRecord& r = slot.record;
  for (StreamPlace& p : r.places) go_off_air(r, p);
  if (r.state == StreamState::live) --live_;
  viewers_ -= r.viewer_count();
  (slot.in_active ? active_ : idle_).erase(slot.position);
  // The name is copied because the key of the map entry being erased cannot serve as the argument.
  const std::string name = r.name;
  streams_.erase(name);
}

// A capacity of 0 turns logging off and returns null. A full log drops its oldest entry. Sequence
// numbers start at 1.
LoggedStreamEvent* StreamRegistry::log_event(const StreamEventFields& event, StreamEventKind kind,
                                             std::string_view server, double now) {
  if (limits_.event_log_capacity == 0) return nullptr;
  if (events_.size() >= limits_.event_log_capacity) events_.pop_front();
  LoggedStreamEvent& e = events_.emplace_back();
  e.sequence = ++sequence_;
  e.time = now;
  e.route = event.route;
  e.kind = kind;
  e.call = event.call;
  e.name = event.name;
  e.client_id = event.client_id;
  e.tcurl = event.tcurl;
  e.app = event.app;
  e.addr = event.addr;
  e.caller = event.caller;
  e.server = server;
  return &e;
}

}  // namespace veltrane
