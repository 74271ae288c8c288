// MqttOutbox: the publishing thread's window of events handed to the MQTT client and not yet
// acknowledged by the broker, and the few taken from the queue or interrupted that wait to be
// sent (again). At most `window` events are in flight, so the backlog after a reconnect goes
// out at the pace of the broker's acknowledgements.
//
// Every event carries a sequence number from the moment it is taken, and goes out (again) in
// that order: an event interrupted by a lost connection goes before every younger one.
// A token that the outbox does not hold (an outcome of a connection already given up, or the
// client's "token unknown" 0) changes nothing.
#pragma once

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

  explicit MqttOutbox(std::size_t window) : window_(window) {}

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
  bool interrupt(int token);
  // The connection is gone: everything in flight waits to be sent again.
  void interrupt_all();

  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  bool empty() const { return in_flight_.empty() && waiting_.empty(); }
  void clear();

 private:
  struct InFlight {
    std::uint64_t sequence;
    Event event;
  };
  const std::size_t window_;
  std::uint64_t next_sequence_ = 0;
  std::map<std::uint64_t, Event> waiting_;
  std::unordered_map<int, InFlight> in_flight_;
};

}  // namespace veltrane
