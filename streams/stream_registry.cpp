// StreamRegistry: what each kind of event does to a stream, the two recency lists and the log.
#include "streams/stream_registry.h"

namespace veltrane {

std::string_view state_name(StreamState state) {
  switch (state) {
    case StreamState::waiting:
      return "waiting";
    case StreamState::live:
      return "live";
    case StreamState::ended:
      return "ended";
  }
  return "ended";
}

StreamRegistry::StreamRegistry(Limits limits) {
  set_limits(limits);
}

void StreamRegistry::set_limits(Limits limits) {
  limits_ = limits;
  if (limits_.capacity < 1) limits_.capacity = 1;
}

void StreamRegistry::record(const StreamEventFields& event, double now) {
  const StreamEventKind reported = classify_stream_event(event.route, event.call);
  ++route_counts_[static_cast<std::size_t>(event.route)];
  ++kind_counts_[static_cast<std::size_t>(reported)];
  log_event(event, reported, now);
  StreamEventKind kind = reported;

  // Only a start makes a stream known; an end or an update for an unknown name is logged only.
  const bool starts = kind == StreamEventKind::publish || kind == StreamEventKind::play;
  Slot* slot = nullptr;
  if (starts) {
    slot = find_or_make(event.name, now);
  } else if (auto found = streams_.find(event.name); found != streams_.end()) {
    slot = &found->second;
  }
  // The generic end names no role: the publisher's client id tells it apart from a player.
  if (kind == StreamEventKind::done && slot != nullptr) {
    const StreamRecord& r = slot->record;
    kind = r.state == StreamState::live && r.publisher_client_id == event.client_id
               ? StreamEventKind::publish_done
               : StreamEventKind::play_done;
  }
  if (slot == nullptr) return;

  StreamRecord& r = slot->record;
  switch (kind) {
    case StreamEventKind::publish:
      set_state(r, StreamState::live);
      r.server = MediaServer{std::string(event.caller), std::string(event.app),
                             std::string(tcurl_host(event.tcurl))};
      r.publisher_client_id = event.client_id;
      r.publisher_addr = event.addr;
      r.started = now;
      r.ended = 0;
      break;
    case StreamEventKind::play:
      add_viewer(r, event.client_id);
      break;
    case StreamEventKind::publish_done:
      // Only the publisher that is on ends the stream (a late end of an earlier one does not).
      if (r.state == StreamState::live &&
          (event.client_id.empty() || r.publisher_client_id == event.client_id)) {
        set_state(r, StreamState::ended);
        r.ended = now;
      }
      break;
    case StreamEventKind::play_done:
      remove_viewer(r, event.client_id);
      break;
    case StreamEventKind::done:
    case StreamEventKind::other:
      break;
  }
  r.last_event = now;
  StreamHistoryEntry& line = r.history[r.history_count % StreamRecord::kHistoryLength];
  line.time = now;
  line.kind = kind;
  line.client_id.assign(event.client_id);
  ++r.history_count;
  place(*slot);
}

void StreamRegistry::expire(double now) {
  while (!idle_.empty() && idle_.front()->last_event + limits_.retention_seconds < now) {
    forget(streams_.find(idle_.front()->name)->second);
  }
}

const StreamRecord* StreamRegistry::find(std::string_view name) const {
  const auto found = streams_.find(name);
  return found == streams_.end() ? nullptr : &found->second.record;
}

const StreamRecord* StreamRegistry::find_live(std::string_view name) const {
  const StreamRecord* record = find(name);
  return record != nullptr && record->state == StreamState::live ? record : nullptr;
}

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

void StreamRegistry::make_room() {
  Order& oldest = idle_.empty() ? active_ : idle_;
  forget(streams_.find(oldest.front()->name)->second);
  ++evicted_;
}

void StreamRegistry::place(Slot& slot) {
  const StreamRecord& r = slot.record;
  const bool active = r.state == StreamState::live || r.viewer_count() > 0;
  Order& from = slot.in_active ? active_ : idle_;
  Order& to = active ? active_ : idle_;
  to.splice(to.end(), from, slot.position);
  slot.in_active = active;
}

void StreamRegistry::forget(Slot& slot) {
  StreamRecord& r = slot.record;
  set_state(r, StreamState::ended);
  viewers_ -= r.viewer_count();
  (slot.in_active ? active_ : idle_).erase(slot.position);
  const std::string name = r.name;
  streams_.erase(name);
}

void StreamRegistry::set_state(StreamRecord& record, StreamState state) {
  if (record.state == StreamState::live) --live_;
  if (state == StreamState::live) ++live_;
  record.state = state;
}

void StreamRegistry::add_viewer(StreamRecord& record, std::string_view client_id) {
  if (record.viewers.size() < StreamRecord::kMaxTrackedViewers) {
    if (!record.viewers.emplace(client_id).second) return;  // told twice
  } else if (!record.viewers.contains(std::string(client_id))) {
    ++record.untracked_viewers;
  } else {
    return;
  }
  ++viewers_;
}

void StreamRegistry::remove_viewer(StreamRecord& record, std::string_view client_id) {
  if (const auto found = record.viewers.find(std::string(client_id));
      found != record.viewers.end()) {
    record.viewers.erase(found);
    --viewers_;
  } else if (record.untracked_viewers > 0) {
    --record.untracked_viewers;
    --viewers_;
  }
}

void StreamRegistry::log_event(const StreamEventFields& event, StreamEventKind kind, double now) {
  if (limits_.event_log_capacity == 0) return;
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
}

}  // namespace veltrane
