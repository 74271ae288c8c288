// EventHandoff: the publisher's own queue between the thread that accepts stream events (the
// web thread) and the publishing thread, which takes from it only as many events as its window
// of unacknowledged messages has room for. Everything the broker has not acknowledged yet and
// is not on the wire waits here, never in the MQTT client.
//
// Bounded: beyond its capacity the oldest waiting event is dropped; the first drop since the
// queue was last below half full is reported, so that the owner prints one line per overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrane {

// Shared by the web thread (push) and the publishing thread (take); everything under its mutex.
class EventHandoff {
 public:
  struct Event {
    std::string topic;
    std::string payload;
    std::uint64_t spool_sequence = 0;  // its place in the EventSpool; 0: held in memory only
  };

  explicit EventHandoff(std::size_t capacity) : capacity_(capacity) {}
  EventHandoff(const EventHandoff&) = delete;
  EventHandoff& operator=(const EventHandoff&) = delete;

  // Accepting starts with open and ends with close; events waiting at close stay for take.
  void open();
  void close();

  struct PushResult {
    bool accepted = false;          // false while closed: the event was not taken
    bool overflow_started = false;  // the first drop since the queue was last below half full
    bool wake = false;              // the taker found the queue empty last time: tell it
  };
  PushResult push(std::string_view topic, std::string_view payload);
  // Moves up to max events, oldest first, to the end of out. When that leaves the queue empty,
  // the next push says wake.
  void take(std::size_t max, std::deque<Event>& out);
  std::size_t size();
  // Events dropped by overflows since the queue was made.
  std::size_t dropped();
  // Forgets what waits (after the stop gave up on it).
  void clear();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<Event> waiting_;
  std::size_t dropped_ = 0;
  bool overflowing_ = false;
  bool accepting_ = false;
  bool taker_idle_ = true;
};

}  // namespace veltrane
