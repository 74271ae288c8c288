// A broker client over a stream that does its own framing or encryption, where reading cannot wait
// for readiness on the bare socket: MQTT over TLS (Asio's ssl stream) and MQTT over WebSocket
// (Beast's websocket stream, binary messages, subprotocol "mqtt"). The protocol is the one
// MqttConnection runs for every transport; this class only moves its bytes: one asynchronous
// read into the connection's own small buffer at a time, and one asynchronous write of what the
// outgoing queue holds at a time (WebSocket: one frame gathered from the queue's pieces; TLS: a
// copy, as the TLS stream encrypts one buffer at a time).
//
// Owned by the broker thread, like every connection.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <utility>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "broker/mqtt_connection.h"
#include "common/websocket_handover.h"

namespace veltrane {

namespace mqtt {

using MqttTlsStream = boost::asio::ssl::stream<MqttSocket>;
using MqttWebSocketStream = boost::beast::websocket::stream<MqttSocket>;

template <class Stream>
class MqttStreamConnection final : public MqttConnection {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, MqttTlsStream>;
  // Bytes read from the stream at a time.
  static constexpr std::size_t kReadBytes = 4096;
  // TLS: how long a closing connection waits for the client's close_notify.
  static constexpr std::chrono::seconds kCloseNotifyWait{2};

  // TLS: the accepted socket and the server context; the handshake runs in start().
  // (Each constructor is a template of its own so that the class's explicit instantiation for the
  // other transport leaves it out.)
  template <bool Tls = kTls>
  requires(Tls)
      MqttStreamConnection(MqttSocket socket, boost::asio::ssl::context& tls, BrokerCore& core)
      : MqttConnection(core, peer_of(socket)), stream_(std::move(socket), tls) {}
  // WebSocket: the socket the web server handed over and its upgrade request, answered in
  // start(); a login session named in the handover admits the client without credentials.
  // Over HTTPS the socket is the web thread's loopback relay ("wss"), named by the client's
  // address all the same.
  template <bool Tls = kTls>
  requires(!Tls)
      MqttStreamConnection(MqttSocket socket, WebSocketHandover handover, BrokerCore& core)
      : MqttConnection(core, handover.peer),
        stream_(std::move(socket)),
        upgrade_(std::move(handover.request)),
        over_tls_(handover.over_tls) {
    admit_by_login_session(std::move(handover.login_user), handover.login_session);
  }

  void start() override;
  void flush() override;
  const char* transport_name() const override;

 private:
  void on_handshake(boost::system::error_code ec);
  boost::intrusive_ptr<MqttStreamConnection> self();
  void read();
  void on_read(boost::system::error_code ec, std::size_t n);
  void resume_reading() override;
  void close_transport() override;
  void close_socket();
  MqttSocket& socket();

  Stream stream_;
  boost::beast::http::request<boost::beast::http::string_body> upgrade_;  // WebSocket only
  // WebSocket only: the client came over HTTPS and the web thread relays its TLS session to this
  // connection's loopback socket; the peer is still the client's own address.
  bool over_tls_ = false;
  std::unique_ptr<std::array<char, kReadBytes>> read_buffer_;
  std::string write_buffer_;                              // TLS: the bytes of the write in progress
  std::vector<boost::asio::const_buffer> write_buffers_;  // WebSocket: its pieces
  bool reading_ = false;                                  // a read is outstanding
};

extern template class MqttStreamConnection<MqttTlsStream>;
extern template class MqttStreamConnection<MqttWebSocketStream>;

}  // namespace mqtt

}  // namespace veltrane
