// One client connection of the broker: reads bytes, decodes packets with the codec and runs the
// MQTT protocol state machine over them (CONNECT first, then publish, subscribe, acknowledge,
// ping, disconnect); writes replies and messages through its outgoing queue. Reading uses a
// buffer shared by all connections, so an idle connection holds no buffer of its own.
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

class MqttConnection : public std::enable_shared_from_this<MqttConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection that has not sent CONNECT by then is closed.
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // The same for a connection over the caps, held in the reserve for the hub's own login.
  static constexpr std::chrono::seconds kReserveConnectTimeout{2};
  // A refused connection is closed once its CONNACK is out, or after this long.
  static constexpr std::chrono::seconds kRefusalLinger{2};
  // Above this many queued bytes a QoS 0 message for this client is dropped and reading from it
  // pauses until the queue drains below half.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  // Reads handled per readiness event before other connections get their turn.
  static constexpr int kReadsPerTurn = 8;

  // slot is the connection's place under the connection caps (a reserve place: only the hub's
  // own login is accepted, anyone else gets CONNACK 3).
  MqttConnection(MqttSocket socket, BrokerCore& core, ConnectionLimiter::Slot slot = {});
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  void start();
  // Closes the socket and tells the core; the will goes out when asked. Harmless twice.
  void close(bool publish_will);

  // Queue packets; they are written when the core flushes.
  void send_qos0_publish(const MessagePtr& message, bool retain);
  void send_publish(const MessagePtr& message, std::uint8_t qos, std::uint16_t packet_id, bool dup,
                    bool retain);
  void send_ack(PacketType type, std::uint16_t packet_id);
  // Writes what is queued, as far as the socket takes it now; waits for the rest.
  void flush();
  // Closes the connection when its CONNECT or keep-alive deadline has passed.
  void check_deadlines(Clock::time_point now);

  // True once CONNECT was accepted and until the connection closes.
  bool connected() const { return phase_ == Phase::kConnected; }
  // Fills view with this connected client's description.
  void describe(BrokerClientView& view) const;

  // The core's list of live connections (intrusive, so a connection costs the core nothing
  // more); the list's reference keeps the connection alive until it closes.
  MqttConnection* list_prev = nullptr;
  MqttConnection* list_next = nullptr;
  std::shared_ptr<MqttConnection> list_owner;

 private:
  enum class Phase : std::uint8_t { kAwaitingConnect, kConnected, kRefused, kClosed };

  void wait_readable();
  void on_readable();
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
  void resume_reading();

  MqttSocket socket_;
  BrokerCore& core_;
  ConnectionLimiter::Slot slot_;         // given back at close
  boost::asio::ip::tcp::endpoint peer_;  // the client's address, read at the accept
  MqttSession* session_ = nullptr;
  std::string user_name_;                // from the accepted CONNECT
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
  bool refusing_publish_ = false;  // the "may not publish" line was printed for this episode
  bool writing_ = false;           // waiting for the socket to take more
  bool reading_paused_ = false;    // the outgoing queue is over its bound
  bool dropping_ = false;          // the "dropping QoS 0" line was printed for this episode

 public:
  bool flush_requested = false;  // set and cleared by the core; kept with the flags above
};

}  // namespace mqtt

}  // namespace veltrane
