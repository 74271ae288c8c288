// BrokerImage: the records' bodies, and the state they add up to. Pure; whichever thread owns
// the image.
#include "broker/broker_image.h"

#include <algorithm>
#include <memory>

namespace veltrane::mqtt {

using namespace record_file;

namespace {

// The width in bytes of every session or message number in a body; the offsets in least_length,
// reads and apply all count in it.
constexpr std::size_t kId = 8;

// Starts a body with its type byte and reserves room for the fields the caller appends next, so a
// builder whose estimate is right allocates once.
std::string with_type(char type, std::size_t reserve) {
  std::string body;
  body.reserve(1 + reserve);
  body.push_back(type);
  return body;
}

// The topic carries a u16 length but the payload carries none: it runs to the end of the body, so
// the content must always be a body's last field.
void put_content(std::string& body, const Message& content) {
  put_u16(body, static_cast<std::uint16_t>(content.topic.size()));
  body.append(content.topic);
  body.append(content.payload);
}

// The least length of each record's body, type byte included; 0 for an unknown type.
std::size_t least_length(char type) {
  // For example, 'M' needs 1 + 8 + 1 + 2 = 12 bytes (type, message number, QoS, topic length), so
  // a message with an empty topic and payload still reads.
  switch (type) {
    case 'S':
    case 'X':
      return 1 + kId;
    case 'L':
      return 1 + kId + 8;
    case 'F':
      return 1 + kId + 1 + 1;  // a filter has at least one character
    case 'U':
      return 1 + kId + 1;
    case 'M':
      return 1 + kId + 1 + 2;
    case 'Q':
      return 1 + 2 * kId + 1;
    case 'A':
      return 1 + 2 * kId;
    case 'T':
      return 1 + 1 + 2;
    case 'E':
      return 1 + 8;
    default:
      return 0;
  }
}

// A message's topic and payload after its fixed fields, at `at`; false when the topic's
// length does not fit.
bool read_content(std::string_view body, std::size_t at, Message& out) {
  // For example, with at = 10, a length field of 3 and a 20-byte body, the topic is bytes 12 to 14
  // and the payload is the remaining 5 bytes, 15 to 19.
  const auto topic_length = static_cast<std::size_t>(get_le(body, at, 2));
  if (at + 2 + topic_length > body.size()) return false;
  out.topic.assign(body.substr(at + 2, topic_length));
  out.payload.assign(body.substr(at + 2 + topic_length));
  return true;
}

}  // namespace

namespace broker_record {

// The client id fills the rest of the body, so its length is the body's size minus 9, and an empty
// id still reads.
std::string session(std::uint64_t session, std::string_view client_id) {
  std::string body = with_type('S', kId + client_id.size());
  put_u64(body, session);
  body.append(client_id);
  return body;
}

std::string session_gone(std::uint64_t session) {
  std::string body = with_type('X', kId);
  put_u64(body, session);
  return body;
}

// The wall-clock time is stored as the bit pattern of an unsigned number; apply casts it back to
// i64, so a negative value comes back unchanged.
std::string left(std::uint64_t session, std::int64_t wall_ms) {
  std::string body = with_type('L', 2 * kId);
  put_u64(body, session);
  put_u64(body, static_cast<std::uint64_t>(wall_ms));
  return body;
}

// The filter comes last, so apply takes its length as the body's size minus 10.
std::string subscribe(std::uint64_t session, std::uint8_t qos, std::string_view filter) {
  std::string body = with_type('F', kId + 1 + filter.size());
  put_u64(body, session);
  body.push_back(static_cast<char>(qos));
  body.append(filter);
  return body;
}

std::string unsubscribe(std::uint64_t session, std::string_view filter) {
  std::string body = with_type('U', kId + filter.size());
  put_u64(body, session);
  body.append(filter);
  return body;
}

// The 3 reserved bytes are the QoS byte and the two bytes of the topic length.
std::string message(std::uint64_t message, const Message& content) {
  std::string body = with_type('M', kId + 3 + content.topic.size() + content.payload.size());
  put_u64(body, message);
  body.push_back(static_cast<char>(content.qos));
  put_content(body, content);
  return body;
}

std::string queued(std::uint64_t session, std::uint64_t message, std::uint8_t qos) {
  std::string body = with_type('Q', 2 * kId + 1);
  put_u64(body, session);
  put_u64(body, message);
  body.push_back(static_cast<char>(qos));
  return body;
}

std::string settled(std::uint64_t session, std::uint64_t message) {
  std::string body = with_type('A', 2 * kId);
  put_u64(body, session);
  put_u64(body, message);
  return body;
}

// No number is stored: the topic alone keys the retained entry when the record is applied.
std::string retained(const Message& content) {
  std::string body = with_type('T', 3 + content.topic.size() + content.payload.size());
  body.push_back(static_cast<char>(content.qos));
  put_content(body, content);
  return body;
}

// The count passed in is that of the records written before this one, not counting itself.
std::string end(std::uint64_t records) {
  std::string body = with_type('E', 8);
  put_u64(body, records);
  return body;
}

// This checks lengths only. For 'M' and 'T' it also checks that the topic-length field fits: at
// offset 10 for 'M' and offset 2 for 'T'. A 4-byte 'T' whose field says 5 gives 2 + 2 + 5 = 9 > 4
// and is rejected. This is why apply can ignore read_content's result.
bool reads(std::string_view body) {
  if (body.empty()) return false;
  const std::size_t least = least_length(body[0]);
  if (least == 0 || body.size() < least) return false;
  if (body[0] == 'M' || body[0] == 'T') {
    const std::size_t at = body[0] == 'M' ? 1 + kId + 1 : 2;
    return at + 2 + static_cast<std::size_t>(get_le(body, at, 2)) <= body.size();
  }
  return true;
}

}  // namespace broker_record

// Once reads has passed, every offset read below lies inside the body. A record that names an
// unknown session or message still returns true and changes nothing.
bool BrokerImage::apply(std::string_view body) {
  if (!broker_record::reads(body)) return false;
  const char type = body[0];
  const auto id_at = [&](std::size_t at) { return get_le(body, at, 8); };
  switch (type) {
    case 'S': {
      const std::uint64_t id = id_at(1);
      StoredSession& session = sessions_[id];
      // An 'S' for an id that already exists starts that session over, with no filters, no queue
      // and no left time.
      session = StoredSession{};
      session.client_id.assign(body.substr(1 + kId));
      // next_session_ stays above every id seen in any order; ids 5 then 3 leave it at 6.
      next_session_ = std::max(next_session_, id + 1);
      return true;
    }
    case 'X': {
      const auto found = sessions_.find(id_at(1));
      if (found == sessions_.end()) return true;
      // Each queued entry gives up its reference, so a message no other session queues is erased
      // with the session.
      for (const auto& [message, qos] : found->second.queue) release(message);
      sessions_.erase(found);
      return true;
    }
    case 'L': {
      const auto found = sessions_.find(id_at(1));
      // Offset 9 is 1 + kId: the time follows the session number.
      if (found != sessions_.end()) found->second.left_ms = static_cast<std::int64_t>(id_at(9));
      return true;
    }
    case 'F':
    case 'U': {
      const auto found = sessions_.find(id_at(1));
      if (found == sessions_.end()) return true;
      if (type == 'F') {
        // Assigning through the map key overwrites the QoS of a filter already held, so a repeated
        // subscription never adds a second entry.
        found->second.filters[std::string(body.substr(1 + kId + 1))] =
            static_cast<std::uint8_t>(body[1 + kId]);
      } else {
        found->second.filters.erase(std::string(body.substr(1 + kId)));
      }
      return true;
    }
    case 'M': {
      auto content = std::make_shared<Message>();
      const std::uint64_t id = id_at(1);
      content->qos = static_cast<std::uint8_t>(body[1 + kId]);
      read_content(body, 1 + kId + 1, *content);
      content->stored_id = id;
      next_message_ = std::max(next_message_, id + 1);
      // A message no queue names yet is kept until the record that queues it comes.
      messages_[id].message = std::move(content);
      return true;
    }
    case 'Q': {
      const auto found = sessions_.find(id_at(1));
      const auto held = messages_.find(id_at(1 + kId));
      if (found == sessions_.end() || held == messages_.end()) return true;
      // The queue stores the message's number and its per-session QoS. The reference count counts
      // these entries.
      found->second.queue.emplace_back(held->first, static_cast<std::uint8_t>(body[1 + 2 * kId]));
      ++held->second.refs;
      return true;
    }
    case 'A': {
      const auto found = sessions_.find(id_at(1));
      if (found == sessions_.end()) return true;
      auto& queue = found->second.queue;
      const std::uint64_t message = id_at(1 + kId);
      // Acknowledgements come about in the order of sending: the entry is near the front.
      const auto entry = std::find_if(queue.begin(), queue.end(),
                                      [&](const auto& e) { return e.first == message; });
      // An 'A' for an entry that is not queued releases nothing, so a repeated acknowledgement
      // cannot lower the count twice.
      if (entry == queue.end()) return true;
      queue.erase(entry);
      release(message);
      return true;
    }
    case 'T': {
      Message content;
      content.qos = static_cast<std::uint8_t>(body[1]);
      read_content(body, 2, content);
      // An empty payload is the clear marker, so an empty retained message is never stored.
      if (content.payload.empty()) {
        retained_.erase(content.topic);
      } else {
        auto stored = std::make_shared<Message>(std::move(content));
        stored->retain = true;
        // The key is copied out first so that it does not read through stored once stored has been
        // moved into the map.
        std::string topic = stored->topic;
        retained_[std::move(topic)] = std::move(stored);
      }
      return true;
    }
    case 'E':
      // Only the flag is set; the record count carried in the body is not compared with anything
      // here.
      ended_ = true;
      return true;
    default:
      return false;
  }
}

void BrokerImage::release(std::uint64_t message) {
  const auto held = messages_.find(message);
  // The refs > 0 test means a message that was never queued is not erased and its count does not
  // wrap below zero.
  if (held != messages_.end() && held->second.refs > 0 && --held->second.refs == 0) {
    messages_.erase(held);
  }
}

MessagePtr BrokerImage::message(std::uint64_t id) const {
  const auto held = messages_.find(id);
  return held == messages_.end() ? nullptr : held->second.message;
}

// Walks every session's queue, so the cost grows with the number of sessions.
std::size_t BrokerImage::queued_count() const {
  std::size_t n = 0;
  for (const auto& [id, session] : sessions_) n += session.queue.size();
  return n;
}

void BrokerImage::write(std::string& out, const std::function<void(std::string&)>& spill) const {
  std::uint64_t records = 0;
  const auto put = [&](const std::string& body) {
    append_frame(out, kBrokerLogMagic, body);
    ++records;
    // The size is checked after each frame, so out can pass 1,048,576 bytes by up to one frame
    // before spill is called. Without spill, the whole image collects in out.
    if (spill && out.size() >= (1u << 20)) spill(out);
  };
  // Messages in the order of their numbers, so that a replay meets them as they came.
  std::map<std::uint64_t, const Message*> in_order;
  for (const auto& [id, held] : messages_) {
    if (held.refs > 0) in_order.emplace(id, held.message.get());
  }
  for (const auto& [id, message] : in_order) put(broker_record::message(id, *message));
  for (const auto& [id, session] : sessions_) {
    put(broker_record::session(id, session.client_id));
    for (const auto& [filter, qos] : session.filters) {
      put(broker_record::subscribe(id, qos, filter));
    }
    for (const auto& [message, qos] : session.queue) {
      put(broker_record::queued(id, message, qos));
    }
    // A left time of 0 stands for "not known to have left", so no 'L' record is written for it.
    if (session.left_ms != 0) put(broker_record::left(id, session.left_ms));
  }
  for (const auto& [topic, message] : retained_) put(broker_record::retained(*message));
  put(broker_record::end(records));
}

}  // namespace veltrane::mqtt
