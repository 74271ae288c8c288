// MqttOutbox: the publishing thread's window of events handed to the MQTT client and not yet
// acknowledged by the broker, and the few taken from the queue or interrupted that wait to be
// sent (again). At most `window` events are in flight, so the backlog after a reconnect goes
// out at the pace of the broker's acknowledgements.
//
// Every event carries a sequence number from the moment it is taken, and goes out (again) in
// that order: an event interrupted by a lost connection goes before every younger one.
// A token that the outbox does not hold (an outcome of a connection already given up, or the
// client's "token unknown" 0) changes nothing.
//
// A refused event must not hold up the rest. A broker refuses a message it will not take (a
// topic over its bounds, a packet over its size) by closing the connection right after it, and
// it would do so again at every reconnect. So after a lost connection the outbox sends one event
// at a time until the broker acknowledges one; a connection lost within kRefusalWindow of
// sending that lone event counts against it, and after kMaxRefusals such losses in a row the
// event is set aside (interrupt_all hands it back) and the queue moves on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "publisher/event_handoff.h"

namespace veltrane {

// Owned by the publishing thread; no locks.
class MqttOutbox {
 public:
  using Event = EventHandoff::Event;
  struct Pending {
    std::uint64_t sequence = 0;
    Event event;
  };

  static constexpr int kMaxRefusals = 3;
  static constexpr std::chrono::seconds kRefusalWindow{5};

  explicit MqttOutbox(std::size_t window) : window_(window) {}
  // Before the first event: another window.
  void set_window(std::size_t window) { window_ = window; }

  // How many more events may be taken from the queue now: the window less what is in flight
  // and what already waits here.
  std::size_t room() const;
  // Gives a newly taken event the next sequence number; it waits for send.
  void add(Event event);
  // The oldest waiting event, when the window has room for it.
  std::optional<Pending> next();
  // The client accepted it under this token.
  void sent(int token, Pending pending);
  // The client did not accept it: it waits again, in its place.
  void unsent(Pending pending);
  // The broker acknowledged the token; false when the token is not in flight. The event's place
  // in the spool goes to *spool_sequence when asked (0 when it has none).
  bool settle(int token, std::uint64_t* spool_sequence = nullptr);
  // The client gave the token up; the event waits to be sent again. False when not in flight.
  // The connection is going: from here on one event at a time, as after interrupt_all.
  bool interrupt(int token);
  // The connection is gone: everything in flight waits to be sent again, except an event the
  // broker has now refused kMaxRefusals times, which is handed back to be set aside (also when
  // an interrupt of its token came first).
  std::optional<Event> interrupt_all();

  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  bool empty() const { return in_flight_.empty() && waiting_.empty(); }
  void clear();

 private:
  struct InFlight {
    std::uint64_t sequence;
    Event event;
    std::chrono::steady_clock::time_point sent_at;
  };
  std::size_t window_;
  bool probing_ = false;       // since the last loss: one at a time until an acknowledgement
  std::uint64_t suspect_ = 0;  // the sequence the last losses came right after
  int suspect_losses_ = 0;
  std::optional<Event> refused_;  // set aside by interrupt, handed back by interrupt_all

  // Counts a loss against the event in flight when it went out alone just before; true when
  // that was its last try.
  bool blame(const InFlight& lone);
  std::uint64_t next_sequence_ = 0;
  std::map<std::uint64_t, Event> waiting_;
  std::unordered_map<int, InFlight> in_flight_;
};

}  // namespace veltrane
