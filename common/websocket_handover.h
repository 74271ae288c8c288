// A WebSocket upgrade taken out of the web server: the connection's socket, released from the web
// thread's event loop (for a WebSocket over HTTPS, one end of the loopback pair that the web
// thread relays the TLS session through), the upgrade request as read, and what the web side
// decided about the client. The part that speaks the WebSocket's protocol (the broker, for MQTT
// over WebSocket) takes it through a WebSocketSink and serves it on its own thread. Declared here,
// below both, so that neither the web server nor the broker knows the other.
#pragma once

#include <cstdint>
#include <string>

#include <utility>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace veltrane {

// Move-only; owned by whichever thread holds it. A handover dropped before it was served closes
// its socket.
class WebSocketHandover {
 public:
  using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

  WebSocketHandover() = default;
  WebSocketHandover(WebSocketHandover&& other) noexcept { *this = std::move(other); }
  WebSocketHandover& operator=(WebSocketHandover&& other) noexcept;
  WebSocketHandover(const WebSocketHandover&) = delete;
  WebSocketHandover& operator=(const WebSocketHandover&) = delete;
  ~WebSocketHandover() { close(); }

  // Takes ownership of a released socket descriptor.
  void own(NativeSocket socket, boost::asio::ip::tcp protocol) {
    close();
    socket_ = static_cast<RawSocket>(socket);
    protocol_ = protocol;
  }
  // Gives the descriptor up to the caller, who must close it; the handover holds none after.
  NativeSocket release() {
    return NativeSocket(std::exchange(socket_, boost::asio::detail::invalid_socket));
  }
  bool has_socket() const { return socket_ != boost::asio::detail::invalid_socket; }
  boost::asio::ip::tcp protocol() const { return protocol_; }

  // The client's address: the real client's, also when the socket is the web thread's loopback
  // relay of a WebSocket that came over HTTPS.
  boost::asio::ip::tcp::endpoint peer;
  bool over_tls = false;  // the client reached the HTTPS listener (wss://); the web thread relays
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The user whose browser login session (its cookie) admitted the connection, or empty. Such a
  // client may connect without MQTT credentials and may only subscribe.
  std::string login_user;
  // The id of that login session (0: none): when it ends, the sink is told (below).
  std::uint64_t login_session = 0;

 private:
  void close();

  // The descriptor itself (Windows' native handle type is a class around it).
  using RawSocket = boost::asio::detail::socket_type;
  RawSocket socket_ = boost::asio::detail::invalid_socket;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
};

// Implemented by the part that serves upgraded connections.
class WebSocketSink {
 public:
  virtual ~WebSocketSink() = default;
  // Called on the web thread; the connection is then served on the sink's own thread.
  virtual void take(WebSocketHandover handover) = 0;
  // Called on the web thread when a browser's login session ends (logout, a password change or
  // reset, the user deleted, the session expired or replaced): the connections it admitted and
  // that hold no credentials of their own are closed.
  virtual void login_session_ended(std::uint64_t /*login_session*/) {}
};

}  // namespace veltrane
