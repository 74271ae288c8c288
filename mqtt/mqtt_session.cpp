// Session: the QoS 1 and 2 delivery window and queue, and the store of sessions.
#include "mqtt/mqtt_session.h"

#include <algorithm>
#include <cstdio>

#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_connection.h"

namespace mqtt {

Session::Session(std::string client_id, bool persistent)
    : client_id_(std::move(client_id)), persistent_(persistent) {}

Session::~Session() = default;

// Wraps from 65535 to 0 and skips 0, an id MQTT does not allow: after 65535 the next id is 1 if 1
// is free.
std::uint16_t Session::next_packet_id() {
  // Ids of unacknowledged messages stay taken; the window is small, so a scan is enough.
  do {
    last_packet_id_ = static_cast<std::uint16_t>(last_packet_id_ + 1);
  } while (last_packet_id_ == 0 || find_inflight(last_packet_id_) != inflight_.end());
  return last_packet_id_;
}

std::vector<Session::Delivery>::iterator Session::find_inflight(std::uint16_t packet_id) {
  return std::find_if(inflight_.begin(), inflight_.end(),
                      [packet_id](const Delivery& d) { return d.packet_id == packet_id; });
}

// QoS 0 is never queued or tracked: with no connection it is dropped.
void Session::deliver(const MessagePtr& message, std::uint8_t qos, bool retain) {
  if (qos == 0) {
    if (connection_) connection_->send_qos0_publish(message, retain);
    return;
  }
  Delivery delivery{message, qos, retain, 0, false};
  // Sending straight away only with nothing queued keeps order: a new message never overtakes
  // older queued ones.
  if (connection_ && inflight_.size() < kMaxInflight && queued_count() == 0) {
    send_new(std::move(delivery));
    return;
  }
  if (!queued_) queued_ = std::make_unique<std::deque<Delivery>>();
  // Bounded by kMaxQueued: the oldest goes, and the line prints once until the queue drains.
  if (queued_->size() >= kMaxQueued) {
    queued_->pop_front();
    if (!dropping_) {
      std::printf("MQTT client %s: message queue full (%zu), dropping the oldest messages\n",
                  client_id_.c_str(), kMaxQueued);
      std::fflush(stdout);
      dropping_ = true;
    }
  }
  queued_->push_back(std::move(delivery));
}

void Session::send_new(Delivery delivery) {
  // The id is taken before sending and kept in inflight_, where acknowledgements and resends find
  // the message.
  delivery.packet_id = next_packet_id();
  connection_->send_publish(delivery.message, delivery.qos, delivery.packet_id, false,
                            delivery.retain);
  inflight_.push_back(std::move(delivery));
}

void Session::send_queued() {
  if (!queued_) return;
  while (connection_ && inflight_.size() < kMaxInflight && !queued_->empty()) {
    Delivery next = std::move(queued_->front());
    queued_->pop_front();
    send_new(std::move(next));
  }
  // An empty queue is freed, so an idle session holds no deque, and the next overflow prints
  // again.
  if (queued_->empty()) {
    queued_.reset();
    dropping_ = false;
  }
}

bool Session::on_puback(std::uint16_t packet_id) {
  const auto found = find_inflight(packet_id);
  // False for an unknown id or one sent at QoS 2; a freed slot lets a queued message go out.
  if (found == inflight_.end() || found->qos != 1) return false;
  inflight_.erase(found);
  send_queued();
  return true;
}

bool Session::on_pubrec(std::uint16_t packet_id) {
  const auto found = find_inflight(packet_id);
  if (found == inflight_.end() || found->qos != 2) return false;
  // Marked so a PUBCOMP is accepted and a resend repeats PUBREL rather than the PUBLISH; a
  // repeated PUBREC sends PUBREL again.
  found->received = true;
  found->message.reset();  // the client has it; only the id remains to be released
  if (connection_) connection_->send_ack(PacketType::kPubrel, packet_id);
  return true;
}

bool Session::on_pubcomp(std::uint16_t packet_id) {
  const auto found = find_inflight(packet_id);
  // Only after PUBREC: a PUBCOMP for an id still awaiting it is refused.
  if (found == inflight_.end() || !found->received) return false;
  inflight_.erase(found);
  send_queued();
  return true;
}

void Session::resend_unacknowledged() {
  if (!connection_) return;
  for (const Delivery& d : inflight_) {
    if (d.received) {
      connection_->send_ack(PacketType::kPubrel, d.packet_id);
    } else {
      // Messages not yet received go out again with the dup flag set and their old ids.
      connection_->send_publish(d.message, d.qos, d.packet_id, true, d.retain);
    }
  }
  send_queued();
}

// False when the id is already held, marking the incoming message as a repeat.
bool Session::remember_incoming(std::uint16_t packet_id) {
  if (std::find(incoming_.begin(), incoming_.end(), packet_id) != incoming_.end()) return false;
  incoming_.push_back(packet_id);
  return true;
}

void Session::release_incoming(std::uint16_t packet_id) {
  const auto found = std::find(incoming_.begin(), incoming_.end(), packet_id);
  if (found != incoming_.end()) incoming_.erase(found);
}

Session* SessionStore::find(const std::string& client_id) const {
  const auto found = sessions_.find(client_id);
  return found == sessions_.end() ? nullptr : found->second.get();
}

Session* SessionStore::create(const std::string& client_id, bool persistent) {
  auto& slot = sessions_[client_id];
  // Replaces any session already stored under this id; the old one is destroyed, so pointers to it
  // must not be kept.
  slot = std::make_unique<Session>(client_id, persistent);
  return slot.get();
}

void SessionStore::erase(const std::string& client_id) {
  sessions_.erase(client_id);
}

}  // namespace mqtt
