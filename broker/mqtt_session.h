// Sessions: what the broker keeps for one client id. Its subscriptions (a set, so that adding or
// removing one does not look at the others), the QoS 1 and 2 messages on their way to the client
// (at most the window, mqtt_max_inflight, unacknowledged; the rest queued within a byte budget per
// session and one for all sessions, oldest dropped and counted), and the QoS 2 packet ids received
// and not yet released. The window is a ring in the order the messages went out, and they go out
// with consecutive packet ids, so an acknowledgement finds its message by arithmetic on the id and
// the one acknowledged in order leaves from the front; nothing is searched or moved. A persistent
// session (clean session 0) outlives its connection; SessionStore holds them all, and keeps the
// absent persistent ones in the order their clients left, so that those away longest expire first.
// Everything here is owned by the broker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/ring.h"
#include "common/connection_limiter.h"
#include "mqtt/mqtt_message.h"

namespace veltrane {

namespace mqtt {

class MqttConnection;

// Where a persistent session's QoS 1 and 2 messages are written down while the broker keeps its
// state on disk (BrokerStore): each message when it is queued for the session (sent at once or
// waiting), and again when it is settled (acknowledged, or dropped by the queue's bounds).
class SessionJournal {
 public:
  virtual void queued(std::uint64_t session, const MessagePtr& message, std::uint8_t qos) = 0;
  virtual void settled(std::uint64_t session, const Message& message) = 0;

 protected:
  ~SessionJournal() = default;
};

// The bytes that queued messages may take: per session, and in all (what is in use now); and the
// window in front of each queue. One for all sessions, the core's.
struct QueueBudget {
  std::size_t per_session = 0;
  std::size_t total = 0;
  std::size_t used = 0;
  std::uint64_t* dropped_total = nullptr;  // when set, counts every message a queue drops
  // Unacknowledged QoS 1 and 2 messages per client (mqtt_max_inflight), at most
  // MqttSession::kMaxWindow.
  std::size_t window = 400;
};

class MqttSession {
 public:
  // The most packet ids from the oldest unacknowledged message to the newest, in windows (the
  // budget's): a client that leaves one message unacknowledged and acknowledges the others gets
  // this many windows more, then waits (its messages are queued) until it acknowledges the old
  // one or reconnects.
  static constexpr std::size_t kSpanWindows = 16;
  // The largest window: its span stays under the 65,535 packet ids, so no id is in use twice.
  static constexpr std::size_t kMaxWindow = 65534 / kSpanWindows;
  // While the connection has more unwritten bytes than this, messages wait in the queue (within
  // its budget) instead of entering the window: a client that does not read has at most about
  // this much waiting to be written to it, whatever the window.
  static constexpr std::size_t kMaxWindowUnwrittenBytes = 1024 * 1024;

  MqttSession(std::string client_id, bool persistent);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  const std::string& client_id() const { return client_id_; }
  bool persistent() const { return persistent_; }
  MqttConnection* connection() const { return connection_; }
  void attach(MqttConnection* connection) { connection_ = connection; }
  void detach() { connection_ = nullptr; }
  // The user of the browser login session that admitted the client holding this session, or
  // nullptr when an MQTT login holds it: a client admitted by another login may not take it.
  const std::string* login_owner() const { return login_owner_.get(); }
  void set_login_owner(const std::string* user) {
    login_owner_ = user ? std::make_unique<std::string>(*user) : nullptr;
  }

  // The session's place under the session bounds, given back when it goes.
  void take_slot(ConnectionLimiter::Slot slot) { slot_ = std::move(slot); }

  // A persistent session the broker's log keeps, under this number; 0 when it keeps none.
  void keep_in(SessionJournal* journal, std::uint64_t stored_id) {
    state().journal = journal;
    state().stored_id = stored_id;
  }
  std::uint64_t stored_id() const { return state_ ? state_->stored_id : 0; }

  // The filters this session subscribed to, so that they can be removed with it.
  std::unordered_set<std::string>& filters() { return state().filters; }
  std::size_t filter_count() const { return state_ ? state_->filters.size() : 0; }
  // The same, for reading; nullptr when it has none.
  const std::unordered_set<std::string>* filter_set() const {
    return state_ ? &state_->filters : nullptr;
  }

  // Sends a message at the QoS already lowered to the subscription's, or keeps it for later:
  // QoS 0 goes out only while connected; QoS 1 and 2 wait while the in-flight window is full
  // or the client is away, within the budget (the oldest queued messages give way).
  void deliver(const MessagePtr& message, std::uint8_t qos, bool retain, QueueBudget& budget);
  // Acknowledgements of outgoing messages; false when the id is unknown.
  bool on_puback(std::uint16_t packet_id);
  bool on_pubrec(std::uint16_t packet_id);
  bool on_pubcomp(std::uint16_t packet_id);
  // After a persistent session reconnects: unacknowledged PUBLISH again with DUP set, PUBREL
  // for those already received, then queued messages up to the window.
  void resend_unacknowledged();
  // Moves queued messages into the window as far as it is open: after an acknowledgement, and
  // when the connection's unwritten bytes were written.
  void send_queued();

  // Incoming QoS 2: true when the id is new (the message is to be routed), false for a
  // duplicate that was already routed.
  bool remember_incoming(std::uint16_t packet_id);
  void release_incoming(std::uint16_t packet_id);

  std::size_t subscription_count() const { return state_ ? state_->filters.size() : 0; }
  std::size_t queued_count() const { return state_ ? state_->queued.size() : 0; }
  std::size_t inflight_count() const { return state_ ? state_->unacknowledged : 0; }
  std::size_t queued_bytes() const { return state_ ? state_->queued_bytes : 0; }
  // QoS 1 and 2 messages this session lost to a full queue since it began.
  std::uint64_t dropped_count() const { return state_ ? state_->dropped : 0; }

  // Whether the line about the bound numbered `bound` was printed for this session; marks it.
  bool limit_reported(unsigned bound) {
    const bool reported = limits_reported_ & (1u << bound);
    limits_reported_ = static_cast<std::uint8_t>(limits_reported_ | (1u << bound));
    return reported;
  }

 private:
  struct Delivery {
    MessagePtr message;
    std::uint8_t qos = 0;
    bool retain = false;
    std::uint16_t packet_id = 0;
    bool received = false;      // QoS 2: PUBREC came, PUBREL sent, PUBCOMP awaited
    bool acknowledged = false;  // done; stays in the window until those before it are done
  };
  // Whether the window takes another message now.
  bool window_open() const;
  void send_new(Delivery delivery);
  // The unacknowledged message in the window with this packet id, or nullptr.
  Delivery* find_inflight(std::uint16_t packet_id);
  // Marks the message done and lets the done ones at the front go.
  void settle(Delivery& delivery);

  // What a session holds once it subscribes, exchanges QoS 1 and 2 messages or is kept while its
  // client is away; an idle client's session has none of it.
  void drop_oldest();

  struct State {
    std::unordered_set<std::string> filters;
    // Sent and not yet done, oldest first, with consecutive packet ids from the front's; the
    // front is never done.
    Ring<Delivery> inflight;
    std::size_t unacknowledged = 0;  // in the window and not done
    Ring<Delivery> queued;           // its memory freed whenever it empties
    std::size_t queued_bytes = 0;    // charged to *budget as well
    QueueBudget* budget = nullptr;   // set with the first message delivered
    std::uint64_t dropped = 0;
    std::vector<std::uint16_t> incoming;
    SessionJournal* journal = nullptr;  // see keep_in
    std::uint64_t stored_id = 0;
    // SessionStore's list of absent persistent sessions, oldest first, and since when this one
    // is away.
    MqttSession* away_prev = nullptr;
    MqttSession* away_next = nullptr;
    std::chrono::steady_clock::time_point away_since;
  };
  State& state() {
    if (!state_) state_ = std::make_unique<State>();
    return *state_;
  }

  std::string client_id_;
  bool persistent_;
  bool dropping_ = false;             // the "queue full" line was printed and not yet cleared
  std::uint8_t limits_reported_ = 0;  // one bit per bound whose line was printed
  std::uint16_t last_packet_id_ = 0;
  MqttConnection* connection_ = nullptr;
  std::unique_ptr<State> state_;
  std::unique_ptr<std::string> login_owner_;  // see login_owner(); browser logins only
  ConnectionLimiter::Slot slot_;

  // SessionStore keeps the absent persistent sessions in a list through their State (every
  // connected client has a session, and only absent ones need the links).
  friend class SessionStore;
};

// Every session by client id. Each session lives in its map node (one allocation per session,
// not two: every connected client has a session), and a node never moves, so the pointers the
// store hands out stay valid until the session is erased.
class SessionStore {
 public:
  MqttSession* find(const std::string& client_id);
  const MqttSession* find(const std::string& client_id) const;
  MqttSession* create(const std::string& client_id, bool persistent);
  void erase(const std::string& client_id);
  std::size_t size() const { return sessions_.size(); }

  // A persistent session's client left (it joins the end of the absent list), or came back.
  void left(MqttSession& session, std::chrono::steady_clock::time_point now);
  void returned(MqttSession& session);
  // The session absent longest, or nullptr; and since when.
  MqttSession* longest_away() const { return away_first_; }
  static std::chrono::steady_clock::time_point away_since(const MqttSession& session) {
    return session.state_->away_since;  // in the list, so it has its State
  }

 private:
  MqttSession* away_first_ = nullptr;
  MqttSession* away_last_ = nullptr;

  // Keyed by a view of the session's own client id.
  using Map = std::unordered_map<std::string_view, MqttSession>;
  Map sessions_;
};

}  // namespace mqtt

}  // namespace veltrane
