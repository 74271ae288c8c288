// MqttOutbox: the window of unacknowledged events and the ones waiting for it, by sequence.
#include "publisher/mqtt_outbox.h"

#include <utility>

namespace veltrane {

// The count includes waiting events, so the window bounds everything held, not just what is in
// flight. Example: window 100, 60 in flight and 30 waiting gives 10. The >= branch keeps the
// unsigned subtraction from wrapping when set_window shrinks the window below what is held.
std::size_t MqttOutbox::room() const {
  const std::size_t held = in_flight_.size() + waiting_.size();
  return held >= window_ ? 0 : window_ - held;
}

void MqttOutbox::add(Event event) {
  waiting_.emplace(next_sequence_++, std::move(event));
}

std::optional<MqttOutbox::Pending> MqttOutbox::next() {
  // While probing, the bound is one, so after a loss the oldest event goes out alone until settle
  // clears probing_.
  if (waiting_.empty() || in_flight_.size() >= (probing_ ? 1 : window_)) return std::nullopt;
  auto oldest = waiting_.begin();
  Pending pending{oldest->first, std::move(oldest->second)};
  waiting_.erase(oldest);
  return pending;
}

void MqttOutbox::sent(int token, Pending pending) {
  // A token still in flight is never handed out again by the client; should it be, the older
  // event waits to go out again rather than being forgotten.
  if (const auto old = in_flight_.find(token); old != in_flight_.end()) {
    // Keeping its old sequence puts the displaced event back ahead of every younger one.
    waiting_.emplace(old->second.sequence, std::move(old->second.event));
    in_flight_.erase(old);
  }
  in_flight_.emplace(token, InFlight{pending.sequence, std::move(pending.event),
                                     std::chrono::steady_clock::now()});
}

void MqttOutbox::unsent(Pending pending) {
  waiting_.emplace(pending.sequence, std::move(pending.event));
}

bool MqttOutbox::settle(int token, std::uint64_t* spool_sequence) {
  const auto found = in_flight_.find(token);
  if (found == in_flight_.end()) return false;
  if (spool_sequence != nullptr) *spool_sequence = found->second.event.spool_sequence;
  in_flight_.erase(found);
  // One acknowledgement ends probing and the count against the suspect, so the full window opens
  // again.
  probing_ = false;
  suspect_losses_ = 0;
  return true;
}

bool MqttOutbox::interrupt(int token) {
  const auto found = in_flight_.find(token);
  if (found == in_flight_.end()) return false;
  // A loss is only blamed on an event that was alone in flight while probing. With more than one
  // in flight, it cannot be pinned on either.
  if (probing_ && in_flight_.size() == 1 && blame(found->second)) {
    refused_ = std::move(found->second.event);
  } else {
    waiting_.emplace(found->second.sequence, std::move(found->second.event));
  }
  in_flight_.erase(found);
  probing_ = true;
  return true;
}

bool MqttOutbox::blame(const InFlight& lone) {
  // A loss that comes too long after sending neither counts nor resets the running count.
  if (std::chrono::steady_clock::now() - lone.sent_at > kRefusalWindow) return false;
  // With kMaxRefusals 3, three losses in a row after the same sequence give counts 1, 2 and 3, and
  // the third returns true. Any other sequence restarts the count at 1.
  suspect_losses_ = lone.sequence == suspect_ ? suspect_losses_ + 1 : 1;
  suspect_ = lone.sequence;
  if (suspect_losses_ < kMaxRefusals) return false;
  suspect_losses_ = 0;
  return true;
}

std::optional<MqttOutbox::Event> MqttOutbox::interrupt_all() {
  // An event set aside earlier by interrupt is handed back here, even when nothing is in flight
  // now.
  std::optional<Event> refused = std::exchange(refused_, std::nullopt);
  if (probing_ && in_flight_.size() == 1 && blame(in_flight_.begin()->second)) {
    refused = std::move(in_flight_.begin()->second.event);
    in_flight_.clear();
  }
  for (auto& [token, entry] : in_flight_) waiting_.emplace(entry.sequence, std::move(entry.event));
  in_flight_.clear();
  probing_ = true;
  return refused;
}

// next_sequence_ keeps counting after a clear, so new events still get higher sequences.
void MqttOutbox::clear() {
  waiting_.clear();
  in_flight_.clear();
  probing_ = false;
  suspect_losses_ = 0;
  refused_.reset();
}

}  // namespace veltrane
