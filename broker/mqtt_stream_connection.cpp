// MqttStreamConnection: the TLS handshake or the WebSocket upgrade, then reads and writes.
#include "broker/mqtt_stream_connection.h"

#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "broker/mqtt_broker_core.h"

namespace veltrane {

namespace mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// The longest WebSocket message a client may send: one packet of the largest size the broker
// reads, with its longest fixed header.
constexpr std::size_t kMaxMessageBytes = kMaxPacketBytes + 5;

// A write buffer larger than this is freed once everything is written.
constexpr std::size_t kKeptWriteCapacity = 16 * 1024;

}  // namespace

template <class Stream>
MqttSocket& MqttStreamConnection<Stream>::socket() {
  return beast::get_lowest_layer(stream_);
}

template <class Stream>
const char* MqttStreamConnection<Stream>::transport_name() const {
  if constexpr (kTls) return "tls";
  return over_tls_ ? "wss" : "ws";
}

template <class Stream>
void MqttStreamConnection<Stream>::start() {
  boost::system::error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);
  // The wait for CONNECT (MqttConnection::kConnectTimeout) runs from here and bounds the
  // handshake as well: a client that stalls in it is closed by the core's deadline sweep.
  if constexpr (!kTls) {
    stream_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = websocket::stream_base::none();
    timeout.idle_timeout = websocket::stream_base::none();  // MQTT's keep-alive rules instead
    timeout.keep_alive_pings = false;
    stream_.set_option(timeout);
    stream_.read_message_max(kMaxMessageBytes);
    stream_.binary(true);
    // A write is one frame of whatever the queue holds, in one gathered socket write (Beast's
    // default cuts it into frames of 4 KiB, a socket write each).
    stream_.auto_fragment(false);
    stream_.async_accept(upgrade_, [self = self()](boost::system::error_code ec) {
      self->upgrade_ = {};
      self->on_handshake(ec);
    });
  } else {
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        [self = self()](boost::system::error_code ec) { self->on_handshake(ec); });
  }
}

template <class Stream>
void MqttStreamConnection<Stream>::on_handshake(boost::system::error_code ec) {
  if (ec) return close(false);
  read();
}

template <class Stream>
boost::intrusive_ptr<MqttStreamConnection<Stream>> MqttStreamConnection<Stream>::self() {
  return boost::intrusive_ptr<MqttStreamConnection>(this);
}

template <class Stream>
void MqttStreamConnection<Stream>::read() {
  if (reading_ || !accepting_input()) return;
  if (!read_buffer_) read_buffer_ = std::make_unique<std::array<char, kReadBytes>>();
  reading_ = true;
  stream_.async_read_some(
      asio::buffer(*read_buffer_),
      [self = self()](boost::system::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

template <class Stream>
void MqttStreamConnection<Stream>::on_read(boost::system::error_code ec, std::size_t n) {
  reading_ = false;
  if (ec) {
    // End of stream, a WebSocket close or a refused frame, a TLS or socket error: the will goes
    // out.
    return close(true);
  }
  if constexpr (!kTls) {
    // MQTT travels in binary messages only; a text message ends the connection (MQTT 3.1.1,
    // 6.0), as malformed input does.
    if (stream_.got_text()) return close(true);
  }
  if (take_input(std::string_view(read_buffer_->data(), n))) read();
}

template <class Stream>
void MqttStreamConnection<Stream>::resume_reading() {
  read();
}

template <class Stream>
void MqttStreamConnection<Stream>::flush() {
  if (!open() || writing()) return;
  if (outgoing().empty()) {
    if (write_buffer_.capacity() > kKeptWriteCapacity) std::string().swap(write_buffer_);
    std::vector<asio::const_buffer>().swap(write_buffers_);
    return all_written();
  }
  set_writing(true);
  auto done = [self = self()](boost::system::error_code ec, std::size_t n) {
    self->set_writing(false);
    if (ec) return self->close(true);
    self->written(n);
    self->flush();
  };
  if constexpr (!kTls) {
    // One frame, gathered from the queue's pieces, which stay as they are until written() (a
    // close frees them only once the socket is closed, when no write goes on).
    outgoing().next_buffers(write_buffers_);
    stream_.async_write(std::span<const asio::const_buffer>(write_buffers_), std::move(done));
  } else {
    // TLS encrypts from one buffer at a time: a copy makes full records of small pieces.
    std::vector<asio::const_buffer>& buffers = core().write_buffers();
    outgoing().next_buffers(buffers);
    write_buffer_.clear();
    for (const auto& buffer : buffers) {
      write_buffer_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    asio::async_write(stream_, asio::buffer(write_buffer_), std::move(done));
  }
}

template <class Stream>
void MqttStreamConnection<Stream>::close_transport() {
  // TLS ends with close_notify both ways, so that the client can tell the end from a cut: ours
  // goes out, and the socket closes once the client's has come or after kCloseNotifyWait. Only
  // from the reading side (a DISCONNECT, bad input, the client's own close) with no write
  // pending: the stream takes one read and one write at a time. Otherwise the socket closes.
  if constexpr (kTls) {
    if (reading_ || writing()) return close_socket();
    auto timer = std::make_shared<asio::steady_timer>(socket().get_executor());
    timer->expires_after(kCloseNotifyWait);
    timer->async_wait([self = self()](boost::system::error_code ec) {
      if (ec != asio::error::operation_aborted) self->close_socket();
    });
    stream_.async_shutdown([self = self(), timer](boost::system::error_code) {
      timer->cancel();
      self->close_socket();
    });
  } else {
    close_socket();
  }
}

template <class Stream>
void MqttStreamConnection<Stream>::close_socket() {
  boost::system::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

template class MqttStreamConnection<MqttTlsStream>;
template class MqttStreamConnection<MqttWebSocketStream>;

}  // namespace mqtt

}  // namespace veltrane
