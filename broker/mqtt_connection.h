// One client connection of the broker: decodes the bytes its transport read with the codec and
// runs the MQTT protocol state machine over them (CONNECT first, then publish, subscribe,
// acknowledge, ping, disconnect); queues replies and messages in its outgoing queue, which the
// transport writes. The transports are subclasses (TCP, TLS, WebSocket); this class does no I/O.
// A broker holds tens of thousands of mostly idle connections, so what each one keeps is kept
// small: see the class comment.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "common/connection_limiter.h"
#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_message.h"
#include "broker/broker_view.h"
#include "broker/mqtt_access.h"
#include "broker/mqtt_outgoing_queue.h"

namespace veltrane {

namespace mqtt {

class BrokerCore;
class MqttSession;

// Sockets bound to the io_context's own executor: smaller than with a polymorphic executor, and
// so are the operations waiting on them.
using MqttSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The client's address of an accepted socket; unspecified when the client is already gone.
boost::asio::ip::tcp::endpoint peer_of(const MqttSocket& socket);

// An address and port packed into 24 bytes (an endpoint takes 28, padded to 32).
class PackedEndpoint {
 public:
  PackedEndpoint() = default;
  explicit PackedEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint endpoint() const;

 private:
  std::array<unsigned char, 16> bytes_{};  // an IPv4 address in the first four
  std::uint32_t scope_id_ = 0;             // IPv6 only
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

// The protocol for one client, whatever carries its bytes: the transport subclass reads and hands
// the bytes to take_input, and writes what the outgoing queue holds when the core asks it to
// flush (MqttTcpConnection for TCP, MqttStreamConnection for TLS and WebSocket).
//
// Where the bytes go. Each field of this object is paid for by every connection, idle or not, so
// it holds only what every connection uses: the core's list links, the session, the slot under
// the connection caps, the outgoing queue (one pointer while empty), the times for the deadline
// sweep and the Clients page, the messages in and out (the Clients page's rates), the packed peer
// address, and the small state in bit fields. What
// only some clients have lives in Extras, made on first need: a user name, a will, the count of
// QoS 0 messages dropped for a slow reader, and the start of a packet not yet complete (freed,
// with Extras when nothing else is in it, as soon as the packet is whole). The connection counts
// its own references (ConnectionPtr), which saves a shared pointer's control block and weak
// reference on each. With a TCP transport the whole object is 184 bytes on 64-bit Linux.
//
// Owned by the broker thread, like everything of the broker's.
class MqttConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection that has not sent CONNECT by then is closed (a TLS handshake or a WebSocket
  // upgrade counts against the same wait).
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // The same for a connection over the caps, held in the reserve for the hub's own login.
  static constexpr std::chrono::seconds kReserveConnectTimeout{2};
  // The keep-alive of a client admitted by a browser's login session alone: a CONNECT with none
  // (0) or a longer one gets this, so that such a client never outlives its browser unnoticed.
  static constexpr std::uint16_t kLoginKeepAliveSeconds = 120;
  // A refused connection is closed once its CONNACK is out, or after this long.
  static constexpr std::chrono::seconds kRefusalLinger{2};
  // Above this many queued bytes a QoS 0 message for this client is dropped and reading from it
  // pauses until the queue drains below half.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  virtual ~MqttConnection();
  boost::asio::ip::address peer_address() const { return peer_.endpoint().address(); }
  // The connection's place under the connection caps, given at the accept (a reserve place: only
  // the hub's own login is accepted, anyone else gets CONNACK 3).
  void take_slot(ConnectionLimiter::Slot slot) { slot_ = std::move(slot); }
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // The connection came through the hub's own door (MqttBroker's loopback listener that only
  // this process knows): outside the caps, only the hub's own login is accepted on it, within
  // kReserveConnectTimeout.
  void enter_by_hub_door() { hub_door_ = true; }
  bool awaiting_connect() const { return phase_ == Phase::kAwaitingConnect; }

  // Starts the transport: reading, after its handshake if it has one.
  virtual void start() = 0;
  // Closes the transport and tells the core; the will goes out when asked. Harmless twice.
  void close(bool publish_will);

  // Queue packets; they are written when the core flushes.
  void send_qos0_publish(const MessagePtr& message, bool retain);
  void send_publish(const MessagePtr& message, std::uint8_t qos, std::uint16_t packet_id, bool dup,
                    bool retain);
  void send_ack(PacketType type, std::uint16_t packet_id);
  // Writes what is queued, as far as the transport takes it now; waits for the rest.
  virtual void flush() = 0;
  // Closes the connection when its CONNECT or keep-alive deadline has passed.
  void check_deadlines(Clock::time_point now);

  // True once CONNECT was accepted and until the connection closes.
  bool connected() const { return phase_ == Phase::kConnected; }
  // Fills view with this connected client's description.
  void describe(BrokerClientView& view) const;
  // QoS 1 and 2 messages its session has not settled, and 1 more while bytes wait to be written.
  std::size_t unsettled() const;
  // Bytes queued and not yet written.
  std::size_t unwritten_bytes() const { return out_.queued_bytes(); }
  // True when the browser login session with this id admitted the client and the client gave no
  // MQTT credentials of its own.
  bool admitted_only_by(std::uint64_t login_session) const {
    return subscribe_only_ && extras_ && extras_->login_session == login_session;
  }
  // Whether this client may stay under the logins now in force (unrestricted: -u is set or
  // anonymous clients are accepted). When not, its rights from now on are set (its login's new
  // ones, or none) for the will, and the caller closes it.
  bool rights_hold(const LoginTable& logins, bool unrestricted);
  // "tcp", "tls" or "ws", for the clients view.
  virtual const char* transport_name() const = 0;

  // The core's list of live connections (intrusive, so a connection costs the core nothing
  // more); the list holds a reference (ConnectionPtr) that keeps the connection alive until it
  // closes.
  MqttConnection* list_prev = nullptr;
  MqttConnection* list_next = nullptr;

  // Counted references for ConnectionPtr (below); the last one deletes the connection. Broker
  // thread only, so the count needs no atomic operations.
  friend void intrusive_ptr_add_ref(MqttConnection* connection) { ++connection->references_; }
  friend void intrusive_ptr_release(MqttConnection* connection) {
    if (--connection->references_ == 0) delete connection;
  }

 protected:
  MqttConnection(BrokerCore& core, const boost::asio::ip::tcp::endpoint& peer);

  // --- for the transports ---
  // Hands bytes the client sent to the protocol; false when the connection stopped reading
  // (closed, refused, or paused until its outgoing queue drains).
  bool take_input(std::string_view data);
  // Whether the transport should read now.
  bool accepting_input() const {
    return (phase_ == Phase::kAwaitingConnect || phase_ == Phase::kConnected) && !reading_paused_;
  }
  bool open() const { return phase_ != Phase::kClosed; }
  OutgoingQueue& outgoing() { return out_; }
  // n bytes from the front of the outgoing queue were written.
  void written(std::size_t n);
  // The outgoing queue is empty: a refused client is closed, a paused one read again.
  void all_written();
  BrokerCore& core() { return core_; }
  // The browser's login session named user admitted the connection (MQTT over WebSocket): a
  // CONNECT without user name and password is accepted, and the client may only subscribe.
  void admit_by_login_session(std::string user, std::uint64_t login_session) {
    if (user.empty()) return;
    extras().user_name = std::move(user);
    extras().login_session = login_session;
    session_login_ = true;
  }
  // Reads once more after a pause; the transport reads when it can.
  virtual void resume_reading() = 0;
  // Shuts and closes the transport's socket; pending operations end.
  virtual void close_transport() = 0;

  // A write waits for the transport to take more.
  bool writing() const { return writing_; }
  void set_writing(bool writing) { writing_ = writing; }

 private:
  // kThrottled: a CONNECT under the login throttle waits (last_activity_ holds until when) for
  // its CONNACK 5, reading nothing more.
  enum class Phase : std::uint8_t { kAwaitingConnect, kThrottled, kConnected, kRefused, kClosed };

  // What only some clients have; see the class comment.
  struct Extras {
    std::string user_name;            // from the accepted CONNECT, or the login session's
    MessagePtr will;                  // until the connection closes
    std::uint64_t dropped = 0;        // QoS 0 messages dropped for this client
    std::string inbound;              // the start of a packet not yet complete, if any
    std::uint64_t login_session = 0;  // the browser login session that admitted it, if any
    std::shared_ptr<const TopicRights> rights;  // a stored login's; none: unrestricted
  };
  Extras& extras() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
  }
  // Frees Extras once nothing is in it.
  void drop_unused_extras();

  // Decodes and handles the packets in data; false when the connection stopped reading.
  bool consume_input(std::string_view data);
  void handle(Packet& packet);
  void handle_connect(Connect& connect);
  void handle_publish(const Publish& publish);
  void handle_ack(const Ack& ack);
  const TopicRights* rights() const { return extras_ ? extras_->rights.get() : nullptr; }
  // False for topics this client's login may not publish on.
  bool may_publish_on(std::string_view topic) const;
  std::string peer_text() const;
  void refuse(std::uint8_t return_code);
  void send_bytes(std::string_view bytes);

  // Eight-byte fields first, then the smaller ones, so that nothing is lost to padding.
  BrokerCore& core_;
  ConnectionLimiter::Slot slot_;  // given back at close
  MqttSession* session_ = nullptr;
  std::unique_ptr<Extras> extras_;
  OutgoingQueue out_;
  Clock::time_point last_activity_;
  std::int64_t connected_since_ms_ = 0;  // wall clock of the accepted CONNECT
  std::uint64_t messages_in_ = 0;        // PUBLISH packets routed from it, for the Clients page
  std::uint64_t messages_out_ = 0;       // PUBLISH packets queued for it, for the Clients page
  PackedEndpoint peer_;                  // the client's address, read at the accept
  std::uint32_t references_ = 0;
  std::uint16_t keep_alive_seconds_ = 0;
  Phase phase_ = Phase::kAwaitingConnect;
  std::uint8_t protocol_level_ = 4;  // the CONNECT's: 3 for MQTT 3.1, 4 for MQTT 3.1.1
  bool clean_session_ : 1 = true;
  bool hub_login_ : 1 = false;         // the hub's own publisher
  bool session_login_ : 1 = false;     // a login session may admit it (admit_by_login_session)
  bool subscribe_only_ : 1 = false;    // admitted by that session, without MQTT credentials
  bool refusing_publish_ : 1 = false;  // the "may not publish" line was printed for this episode
  bool reading_paused_ : 1 = false;    // the outgoing queue is over its bound
  bool dropping_ : 1 = false;          // the "dropping QoS 0" line was printed for this episode
  bool writing_ : 1 = false;           // see writing()
  bool hub_door_ : 1 = false;          // see enter_by_hub_door()

 public:
  bool flush_requested : 1 = false;  // set and cleared by the core; kept with the flags above
};

// A counted reference to a connection (intrusive_ptr_add_ref and intrusive_ptr_release above).
using ConnectionPtr = boost::intrusive_ptr<MqttConnection>;

}  // namespace mqtt

}  // namespace veltrane
