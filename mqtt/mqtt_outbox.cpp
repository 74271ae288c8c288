// MqttOutbox: bookkeeping of unacknowledged events by library token, with the race between the
// publishing thread (which learns the token when the library returns) and the library's threads
// (which may report the outcome before that) resolved in both directions.
#include "mqtt/mqtt_outbox.h"

#include <utility>

MqttOutbox::AddResult MqttOutbox::add(int token, Event event) {
  std::lock_guard lock(mutex_);
  AddResult result;
  // The library never reuses a token it still holds, so a forgotten one with this token is gone.
  forgotten_.erase(token);
  if (const auto early = early_.find(token); early != early_.end()) {
    if (early->second == EarlyOutcome::interrupted) result.send_again = std::move(event);
    early_.erase(early);
    return result;
  }
  if (const auto stale = by_token_.find(token); stale != by_token_.end()) {
    entries_.erase(stale->second);
    by_token_.erase(stale);
  }
  entries_.push_back(Entry{token, std::move(event)});
  by_token_[token] = std::prev(entries_.end());
  if (entries_.size() > capacity_) {
    forget_oldest();
    result.overflow_started = !overflowing_;
    overflowing_ = true;
  }
  return result;
}

void MqttOutbox::settle(int token) {
  std::lock_guard lock(mutex_);
  if (forgotten_.erase(token) != 0) return;
  const auto found = by_token_.find(token);
  if (found == by_token_.end()) {
    early_[token] = EarlyOutcome::settled;
    return;
  }
  entries_.erase(found->second);
  by_token_.erase(found);
  if (entries_.size() < capacity_ / 2) overflowing_ = false;
}

std::optional<MqttOutbox::Event> MqttOutbox::interrupt(int token) {
  std::lock_guard lock(mutex_);
  if (forgotten_.erase(token) != 0) return std::nullopt;
  const auto found = by_token_.find(token);
  if (found == by_token_.end()) {
    early_[token] = EarlyOutcome::interrupted;
    return std::nullopt;
  }
  Event event = std::move(found->second->event);
  entries_.erase(found->second);
  by_token_.erase(found);
  return event;
}

std::size_t MqttOutbox::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MqttOutbox::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  by_token_.clear();
  early_.clear();
  forgotten_.clear();
  overflowing_ = false;
}

void MqttOutbox::forget_oldest() {
  const int token = entries_.front().token;
  by_token_.erase(token);
  entries_.pop_front();
  forgotten_.insert(token);
}
