// EventHandoff: the queue between the web thread and the publishing thread, and that thread.
#include "publisher/event_handoff.h"

#include <utility>

namespace veltrane {

EventHandoff::EventHandoff(std::size_t capacity, Sink sink)
    : capacity_(capacity), sink_(std::move(sink)) {}

EventHandoff::~EventHandoff() {
  stop();
}

void EventHandoff::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  accepting_ = true;
  stop_requested_ = false;
  thread_ = std::thread([this] { run(); });
}

EventHandoff::PushResult EventHandoff::push(std::string_view topic, std::string_view payload) {
  PushResult result;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return result;
    result.accepted = true;
    if (waiting_.size() >= capacity_) {
      waiting_.pop_front();
      ++dropped_;
      result.overflow_started = !overflowing_;
      overflowing_ = true;
    } else if (waiting_.size() < capacity_ / 2) {
      overflowing_ = false;
    }
    waiting_.push_back(MqttOutbox::Event{std::string(topic), std::string(payload)});
    wake = thread_sleeping_;
    thread_sleeping_ = false;  // one wake-up per batch is enough
  }
  if (wake) wake_.notify_one();
  return result;
}

void EventHandoff::stop() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stop_requested_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t EventHandoff::dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t EventHandoff::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void EventHandoff::run() {
  Batch batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (waiting_.empty() && !stop_requested_) {
        thread_sleeping_ = true;
        wake_.wait(lock);
      }
      thread_sleeping_ = false;
      if (waiting_.empty()) return;  // stopping, and everything was handed on
      batch.swap(waiting_);
    }
    sink_(batch);
    batch.clear();
  }
}

}  // namespace veltrane
