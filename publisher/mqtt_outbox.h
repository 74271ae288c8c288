// MqttOutbox: the events the MQTT library holds for the publisher (queued, or sent and not yet
// acknowledged), kept by the library's token so that an event whose delivery a lost connection
// interrupts can be queued again. With a clean session the library forgets such events on a
// lost connection; the outbox is what brings them back.
//
// Bounded: beyond its capacity the oldest event is forgotten, as the library, configured with
// the same bound, drops its oldest queued event.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veltrane {

class MqttOutbox {
 public:
  struct Event {
    std::string topic;
    std::string payload;
  };

  struct AddResult {
    // Events to send again: this one, when the library gave its token up as interrupted before
    // it was added; and an older event under the same token, which the library lost without a
    // word (it never reuses a token it still holds).
    std::vector<Event> send_again;
    // The first event forgotten since the outbox was last below half its capacity.
    bool overflow_started = false;
  };

  explicit MqttOutbox(std::size_t capacity) : capacity_(capacity) {}

  // Records an event that the library accepted under this token.
  AddResult add(int token, Event event);
  // The library is done with this token: acknowledged, or failed for a reason that resending
  // does not mend.
  void settle(int token);
  // The library gave this token up because its connection was lost; the event to send again,
  // or nothing when the outbox does not hold it (yet: add then hands it back).
  std::optional<Event> interrupt(int token);

  // Takes out, oldest first, every event whose token the library no longer holds: it lost them
  // without a word (an event whose write failed as the connection broke).
  std::vector<Event> take_unheld(const std::unordered_set<int>& held_tokens);

  std::size_t size();
  // Forgets everything, once the library that held the events is gone.
  void clear();

 private:
  struct Entry {
    int token;
    Event event;
  };
  enum class EarlyOutcome { settled, interrupted };

  void forget_oldest();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<int, std::list<Entry>::iterator> by_token_;
  // Outcomes that arrived on a library thread before the publishing thread added the token.
  std::unordered_map<int, EarlyOutcome> early_;
  // Tokens forgotten by the bound whose outcome may still arrive; ignored when it does.
  std::unordered_set<int> forgotten_;
  bool overflowing_ = false;
};

}  // namespace veltrane
