// One client connection of the broker: decodes the bytes its transport read with the codec and
// runs the MQTT protocol state machine over them (CONNECT first, then publish, subscribe,
// acknowledge, ping, disconnect); queues replies and messages in its outgoing queue, which the
// transport writes. The transports are subclasses (TCP, TLS, WebSocket); this class does no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/connection_limiter.h"
#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_message.h"
#include "broker/broker_view.h"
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

// The protocol for one client, whatever carries its bytes: the transport subclass reads and hands
// the bytes to take_input, and writes what the outgoing queue holds when the core asks it to
// flush (MqttTcpConnection for TCP, MqttStreamConnection for TLS and WebSocket).
class MqttConnection : public std::enable_shared_from_this<MqttConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection that has not sent CONNECT by then is closed (a TLS handshake or a WebSocket
  // upgrade counts against the same wait).
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // The same for a connection over the caps, held in the reserve for the hub's own login.
  static constexpr std::chrono::seconds kReserveConnectTimeout{2};
  // A refused connection is closed once its CONNACK is out, or after this long.
  static constexpr std::chrono::seconds kRefusalLinger{2};
  // Above this many queued bytes a QoS 0 message for this client is dropped and reading from it
  // pauses until the queue drains below half.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  virtual ~MqttConnection();
  boost::asio::ip::address peer_address() const { return peer_.address(); }
  // The connection's place under the connection caps, given at the accept (a reserve place: only
  // the hub's own login is accepted, anyone else gets CONNACK 3).
  void take_slot(ConnectionLimiter::Slot slot) { slot_ = std::move(slot); }
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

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
  // "tcp", "tls" or "ws", for the clients view.
  virtual const char* transport_name() const = 0;

  // The core's list of live connections (intrusive, so a connection costs the core nothing
  // more); the list's reference keeps the connection alive until it closes.
  MqttConnection* list_prev = nullptr;
  MqttConnection* list_next = nullptr;
  std::shared_ptr<MqttConnection> list_owner;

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
  void admit_by_login_session(std::string user) {
    user_name_ = std::move(user);
    session_login_ = !user_name_.empty();
  }
  // Reads once more after a pause; the transport reads when it can.
  virtual void resume_reading() = 0;
  // Shuts and closes the transport's socket; pending operations end.
  virtual void close_transport() = 0;

  bool writing_ = false;  // a write waits for the transport to take more

 private:
  enum class Phase : std::uint8_t { kAwaitingConnect, kConnected, kRefused, kClosed };

  // Decodes and handles the packets in data; false when the connection stopped reading.
  bool consume_input(std::string_view data);
  void handle(Packet& packet);
  void handle_connect(Connect& connect);
  void handle_publish(const Publish& publish);
  void handle_ack(const Ack& ack);
  // False for topics this client's login may not publish on.
  bool may_publish_on(std::string_view topic) const;
  std::string peer_text() const;
  void refuse(std::uint8_t return_code);
  void send_bytes(std::string_view bytes);

  BrokerCore& core_;
  ConnectionLimiter::Slot slot_;         // given back at close
  boost::asio::ip::tcp::endpoint peer_;  // the client's address, read at the accept
  MqttSession* session_ = nullptr;
  std::string user_name_;                // from the accepted CONNECT, or the login session's
  std::int64_t connected_since_ms_ = 0;  // wall clock of the accepted CONNECT
  std::uint64_t dropped_ = 0;            // QoS 0 messages dropped for this client
  MessagePtr will_;
  std::unique_ptr<std::string> inbound_;  // the start of a packet not yet complete, if any
  OutgoingQueue out_;
  Clock::time_point last_activity_;
  std::uint16_t keep_alive_seconds_ = 0;
  Phase phase_ = Phase::kAwaitingConnect;
  std::uint8_t protocol_level_ = 4;  // the CONNECT's: 3 for MQTT 3.1, 4 for MQTT 3.1.1
  bool clean_session_ = true;
  bool hub_login_ = false;         // the hub's own publisher
  bool session_login_ = false;     // a login session may admit it (admit_by_login_session)
  bool subscribe_only_ = false;    // admitted by that session, without MQTT credentials
  bool refusing_publish_ = false;  // the "may not publish" line was printed for this episode
  bool reading_paused_ = false;    // the outgoing queue is over its bound
  bool dropping_ = false;          // the "dropping QoS 0" line was printed for this episode

 public:
  bool flush_requested = false;  // set and cleared by the core; kept with the flags above
};

}  // namespace mqtt

}  // namespace veltrane
