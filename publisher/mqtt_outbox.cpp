// MqttOutbox: bookkeeping of unacknowledged events by library token, with the race between the
// publishing thread (which learns the token when the library returns) and the library's threads
// (which may report the outcome before that) resolved in both directions.
#include "publisher/mqtt_outbox.h"

#include <utility>

namespace veltrane {

MqttOutbox::AddResult MqttOutbox::add(int token, Event event) {
  std::lock_guard lock(mutex_);
  AddResult result;
  // The library never reuses a token it still holds, so a forgotten one with this token is gone.
  forgotten_.erase(token);
  if (const auto lost = by_token_.find(token); lost != by_token_.end()) {
    result.send_again.push_back(std::move(lost->second->event));
    entries_.erase(lost->second);
    by_token_.erase(lost);
  }
  if (const auto early = early_.find(token); early != early_.end()) {
    if (early->second == EarlyOutcome::interrupted) result.send_again.push_back(std::move(event));
    early_.erase(early);
    return result;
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

std::vector<MqttOutbox::Event> MqttOutbox::take_unheld(const std::unordered_set<int>& held_tokens) {
  std::lock_guard lock(mutex_);
  std::vector<Event> unheld;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (held_tokens.count(entry->token) != 0) {
      ++entry;
      continue;
    }
    unheld.push_back(std::move(entry->event));
    by_token_.erase(entry->token);
    entry = entries_.erase(entry);
  }
  return unheld;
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

}  // namespace veltrane
