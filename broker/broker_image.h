// What the broker's log says: the records that change the broker's lasting state, and the state
// they add up to (BrokerImage). The log (BrokerStore) writes one record at each change: a
// persistent session made, gone or left by its client, a subscription added or removed, a QoS 1
// or 2 message queued for a persistent session and settled again (acknowledged or dropped), a
// retained message set or cleared. Replaying the records in order gives the image; writing the
// image gives the same state in the fewest records, which is what compaction keeps.
//
// Record bodies (little-endian), framed as common/record_file.h says, magic "VBL1":
//   'S' session u64 | client id          a persistent session begins
//   'X' session u64                      it ends (clean session, expiry)
//   'L' session u64 | wall-clock ms i64  its client left
//   'F' session u64 | qos u8 | filter    subscribed (or the QoS changed)
//   'U' session u64 | filter             unsubscribed
//   'M' message u64 | qos u8 | topic length u16 | topic | payload
//   'Q' session u64 | message u64 | qos u8   queued for the session
//   'A' session u64 | message u64            settled: acknowledged or dropped
//   'T' qos u8 | topic length u16 | topic | payload   retained (empty payload: cleared)
//   'E' records u64                      the end of a compacted file: it is whole
//
// Pure: no I/O. The broker thread builds an image once at start (from the files); the
// compaction thread builds its own from files the broker thread no longer writes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/record_file.h"
#include "mqtt/mqtt_message.h"

namespace veltrane::mqtt {

constexpr record_file::Magic kBrokerLogMagic{'V', 'B', 'L', '1'};
constexpr std::uint32_t kBrokerLogMaxBody = 300u << 20;  // above the largest packet

// One record's body, ready to be framed.
namespace broker_record {
std::string session(std::uint64_t session, std::string_view client_id);
std::string session_gone(std::uint64_t session);
std::string left(std::uint64_t session, std::int64_t wall_ms);
std::string subscribe(std::uint64_t session, std::uint8_t qos, std::string_view filter);
std::string unsubscribe(std::uint64_t session, std::string_view filter);
std::string message(std::uint64_t message, const Message& content);
std::string queued(std::uint64_t session, std::uint64_t message, std::uint8_t qos);
std::string settled(std::uint64_t session, std::uint64_t message);
std::string retained(const Message& content);
std::string end(std::uint64_t records);
// Whether a body reads as one of the records above (its length fits its type).
bool reads(std::string_view body);
}  // namespace broker_record

struct StoredSession {
  std::string client_id;
  std::map<std::string, std::uint8_t> filters;               // filter -> QoS
  std::deque<std::pair<std::uint64_t, std::uint8_t>> queue;  // message, QoS; oldest first
  std::int64_t left_ms = 0;                                  // 0: not known to have left
};

class BrokerImage {
 public:
  // Applies one record; false when its body does not read (it changes nothing then).
  bool apply(std::string_view body);
  // Appends the image as framed records (messages first, then sessions, then retained, then
  // the end record) to out; with spill, hands out over (to be written and emptied) whenever it
  // holds a mebibyte or more, so that a large state is never copied whole in memory.
  void write(std::string& out, const std::function<void(std::string&)>& spill = {}) const;

  const std::map<std::uint64_t, StoredSession>& sessions() const { return sessions_; }
  const std::map<std::string, MessagePtr>& retained() const { return retained_; }
  // The message a queue entry names (with its stored_id set), or nullptr.
  MessagePtr message(std::uint64_t id) const;
  std::size_t message_count() const { return messages_.size(); }
  std::size_t queued_count() const;
  // Above every session and message number the records used.
  std::uint64_t next_session() const { return next_session_; }
  std::uint64_t next_message() const { return next_message_; }
  bool ended() const { return ended_; }  // an end record was applied

 private:
  struct Held {
    MessagePtr message;
    std::size_t refs = 0;  // queue entries that name it
  };
  void release(std::uint64_t message);

  std::map<std::uint64_t, StoredSession> sessions_;
  std::unordered_map<std::uint64_t, Held> messages_;
  std::map<std::string, MessagePtr> retained_;
  std::uint64_t next_session_ = 1;
  std::uint64_t next_message_ = 1;
  bool ended_ = false;
};

}  // namespace veltrane::mqtt
