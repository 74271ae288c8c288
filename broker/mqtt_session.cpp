// MqttSession: the QoS 1 and 2 delivery window and queue, and the store of sessions.
#include "broker/mqtt_session.h"
#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "mqtt/mqtt_codec.h"
#include "broker/broker_limits.h"
#include "broker/mqtt_connection.h"

namespace veltrane {

namespace mqtt {

MqttSession::MqttSession(std::string client_id, bool persistent)
    : client_id_(std::move(client_id)), persistent_(persistent) {}

namespace {

std::size_t queue_cost(const Message& message) {
  return message.topic.size() + message.payload.size() + kQueueEntryOverhead;
}

}  // namespace

MqttSession::~MqttSession() {
  // Queued messages that go with the session give their bytes back to the shared budget.
  if (state_ && state_->budget) state_->budget->used -= state_->queued_bytes;
}

MqttSession::Delivery* MqttSession::find_inflight(std::uint16_t packet_id) {
  if (!state_ || state_->inflight.empty() || packet_id == 0) return nullptr;
  // Ids run 1 to 65535 and wrap to 1: the distance from the front's id on that circle.
  const std::uint16_t front_id = state_->inflight.front().packet_id;
  const std::size_t index = (packet_id + 65535u - front_id) % 65535u;
  if (index >= state_->inflight.size()) return nullptr;
  Delivery& delivery = state_->inflight[index];
  return delivery.acknowledged ? nullptr : &delivery;
}

bool MqttSession::window_open() const {
  const State& s = *state_;
  return s.unacknowledged < s.budget->window &&
         s.inflight.size() < kSpanWindows * s.budget->window &&
         connection_->unwritten_bytes() <= kMaxWindowUnwrittenBytes;
}

void MqttSession::settle(Delivery& delivery) {
  State& s = *state_;
  delivery.acknowledged = true;
  delivery.message.reset();
  --s.unacknowledged;
  while (!s.inflight.empty() && s.inflight.front().acknowledged) s.inflight.pop_front();
  // A window that grew for a client that left a message unacknowledged gives its memory back.
  if (s.inflight.empty() && s.inflight.capacity() > 2 * s.budget->window) s.inflight.release();
}

void MqttSession::deliver(const MessagePtr& message, std::uint8_t qos, bool retain,
                          QueueBudget& budget) {
  if (qos == 0) {
    if (connection_) connection_->send_qos0_publish(message, retain);
    return;
  }
  State& s = state();
  s.budget = &budget;
  if (s.journal) s.journal->queued(s.stored_id, message, qos);
  if (connection_ && s.queued.empty() && window_open()) {
    send_new(Delivery{message, qos, retain, 0, false, false});
    return;
  }
  const std::size_t size = queue_cost(*message);
  const bool session_full = s.queued_bytes + size > budget.per_session;
  if (session_full || budget.used + size > budget.total) {
    if (!dropping_) {
      if (session_full) {
        log_line(LogLevel::warning, LogArea::broker,
                 "MQTT client %s: message queue full (%zu bytes), dropping the oldest messages",
                 log_safe(client_id_).c_str(), budget.per_session);
      } else {
        log_line(LogLevel::warning, LogArea::broker,
                 "MQTT client %s: message queues of all clients full (%zu bytes), dropping the "
                 "oldest messages",
                 log_safe(client_id_).c_str(), budget.total);
      }
      dropping_ = true;
    }
    // A message larger than a whole budget goes alone; otherwise the oldest make room for it.
    while (size <= budget.per_session && size <= budget.total && !s.queued.empty() &&
           (s.queued_bytes + size > budget.per_session || budget.used + size > budget.total)) {
      drop_oldest();
    }
    if (s.queued_bytes + size > budget.per_session || budget.used + size > budget.total) {
      if (s.journal) s.journal->settled(s.stored_id, *message);
      ++s.dropped;
      if (budget.dropped_total) ++*budget.dropped_total;
      return;
    }
  }
  s.queued.push_back(Delivery{message, qos, retain, 0, false, false});
  s.queued_bytes += size;
  budget.used += size;
}

void MqttSession::drop_oldest() {
  State& s = *state_;
  const std::size_t size = queue_cost(*s.queued.front().message);
  if (s.journal) s.journal->settled(s.stored_id, *s.queued.front().message);
  s.queued.pop_front();
  s.queued_bytes -= size;
  s.budget->used -= size;
  ++s.dropped;
  if (s.budget->dropped_total) ++*s.budget->dropped_total;
}

void MqttSession::send_new(Delivery delivery) {
  State& s = *state_;
  // The next id after the newest in the window: the window spans fewer ids than there are,
  // so the id is free.
  last_packet_id_ = static_cast<std::uint16_t>(last_packet_id_ == 65535 ? 1 : last_packet_id_ + 1);
  delivery.packet_id = last_packet_id_;
  connection_->send_publish(delivery.message, delivery.qos, delivery.packet_id, false,
                            delivery.retain);
  s.inflight.push_back(std::move(delivery));
  ++s.unacknowledged;
}

void MqttSession::send_queued() {
  if (!state_) return;
  State& s = *state_;
  while (connection_ && !s.queued.empty() && window_open()) {
    Delivery next = s.queued.take_front();
    const std::size_t size = queue_cost(*next.message);
    s.queued_bytes -= size;
    s.budget->used -= size;
    send_new(std::move(next));
  }
  if (s.queued.empty()) {
    s.queued.release();
    dropping_ = false;
  }
}

bool MqttSession::on_puback(std::uint16_t packet_id) {
  Delivery* const found = find_inflight(packet_id);
  if (!found || found->qos != 1) return false;
  if (state().journal) state().journal->settled(state().stored_id, *found->message);
  settle(*found);
  send_queued();
  return true;
}

bool MqttSession::on_pubrec(std::uint16_t packet_id) {
  Delivery* const found = find_inflight(packet_id);
  if (!found || found->qos != 2) return false;
  found->received = true;
  if (state().journal && found->message)
    state().journal->settled(state().stored_id, *found->message);
  found->message.reset();  // the client has it; only the id remains to be released
  if (connection_) connection_->send_ack(PacketType::kPubrel, packet_id);
  return true;
}

bool MqttSession::on_pubcomp(std::uint16_t packet_id) {
  Delivery* const found = find_inflight(packet_id);
  if (!found || !found->received) return false;
  settle(*found);
  send_queued();
  return true;
}

void MqttSession::resend_unacknowledged() {
  if (!connection_) return;
  state().inflight.for_each([this](const Delivery& d) {
    if (d.acknowledged) return;
    if (d.received) {
      connection_->send_ack(PacketType::kPubrel, d.packet_id);
    } else {
      connection_->send_publish(d.message, d.qos, d.packet_id, true, d.retain);
    }
  });
  send_queued();
}

bool MqttSession::remember_incoming(std::uint16_t packet_id) {
  if (std::find(state().incoming.begin(), state().incoming.end(), packet_id) !=
      state().incoming.end())
    return false;
  state().incoming.push_back(packet_id);
  return true;
}

void MqttSession::release_incoming(std::uint16_t packet_id) {
  const auto found = std::find(state().incoming.begin(), state().incoming.end(), packet_id);
  if (found != state().incoming.end()) state().incoming.erase(found);
}

MqttSession* SessionStore::find(const std::string& client_id) {
  const auto found = sessions_.find(client_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

const MqttSession* SessionStore::find(const std::string& client_id) const {
  const auto found = sessions_.find(client_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

MqttSession* SessionStore::create(const std::string& client_id, bool persistent) {
  erase(client_id);
  // The key views the id inside the node, which exists only once the node is made: the node is
  // made in a map of its own, keyed there, and handed over (node handles move no session).
  Map staging;
  Map::node_type node =
      staging.extract(staging
                          .emplace(std::piecewise_construct, std::forward_as_tuple(),
                                   std::forward_as_tuple(client_id, persistent))
                          .first);
  node.key() = node.mapped().client_id();
  return &sessions_.insert(std::move(node)).position->second;
}

void SessionStore::erase(const std::string& client_id) {
  // Erase by a copy of the id: the key views the session's own text, freed with it.
  const std::string key = client_id;
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  returned(found->second);
  sessions_.erase(found);
}

void SessionStore::left(MqttSession& session, std::chrono::steady_clock::time_point now) {
  returned(session);
  MqttSession::State& away = session.state();
  away.away_since = now;
  away.away_prev = away_last_;
  if (away_last_) {
    away_last_->state_->away_next = &session;
  } else {
    away_first_ = &session;
  }
  away_last_ = &session;
}

void SessionStore::returned(MqttSession& session) {
  if (!session.state_) return;  // never in the list
  MqttSession::State& away = *session.state_;
  if (away.away_prev) {
    away.away_prev->state_->away_next = away.away_next;
  } else if (away_first_ == &session) {
    away_first_ = away.away_next;
  } else {
    return;  // not in the list
  }
  if (away.away_next) {
    away.away_next->state_->away_prev = away.away_prev;
  } else {
    away_last_ = away.away_prev;
  }
  away.away_prev = away.away_next = nullptr;
}

}  // namespace mqtt

}  // namespace veltrane
