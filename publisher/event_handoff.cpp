// EventHandoff: the bounded queue between the web thread and the publishing thread.
#include "publisher/event_handoff.h"

#include <utility>

namespace veltrane {

// Accepting stays on until close; events already waiting are kept, since take does not check
// accepting_.
void EventHandoff::open() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void EventHandoff::close() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

// Never holds more than capacity_ events: at capacity the oldest is evicted first.
// overflow_started is true only for the first eviction since take last left the queue below half
// full. With capacity 100, every drop counts in dropped_, but a new report needs take to leave
// fewer than 50 waiting first.
EventHandoff::PushResult EventHandoff::push(std::string_view topic, std::string_view payload) {
  PushResult result;
  std::lock_guard lock(mutex_);
  if (!accepting_) return result;
  result.accepted = true;
  if (waiting_.size() >= capacity_) {
    waiting_.pop_front();
    ++dropped_;
    result.overflow_started = !overflowing_;
    overflowing_ = true;
  }
  waiting_.push_back(Event{std::string(topic), std::string(payload)});
  result.wake = taker_idle_;
  taker_idle_ = false;  // one wake-up until the taker empties the queue again
  return result;
}

void EventHandoff::take(std::size_t max, std::deque<Event>& out) {
  std::lock_guard lock(mutex_);
  for (; max > 0 && !waiting_.empty(); --max) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // Clearing the flag only below half full stops a queue that hovers at capacity from reporting
  // each drop as a new overflow.
  if (waiting_.size() < capacity_ / 2) overflowing_ = false;
  if (waiting_.empty()) taker_idle_ = true;
}

std::size_t EventHandoff::dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t EventHandoff::size() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void EventHandoff::clear() {
  std::lock_guard lock(mutex_);
  waiting_.clear();
  overflowing_ = false;
  taker_idle_ = true;
}

}  // namespace veltrane
