// Carries a WebSocket that came over the HTTPS listener (wss://) to the part that serves it. A TLS
// session cannot leave the web thread's event loop, so the web thread keeps it and relays its
// plain bytes through a connected pair of loopback TCP sockets: one end is handed over like the
// socket of a plain WebSocket, with the upgrade request and the real client's address, and the
// relay pumps bytes between the TLS stream and the other end.
//
//   - The pair: an acceptor on 127.0.0.1 on a port of the system's choosing, a connect to it and
//     an accept, both asynchronous; the accepted socket must be our own connecting one (its peer
//     is our socket's local address), so a local process that races to connect to the port gets
//     closed instead (at most kPairAttempts strangers, and kPairTimeout in all). The acceptor
//     closes as soon as the pair is made.
//   - The pump: one buffer of kBufferBytes per direction, read then write then read again, so a
//     side that does not take what it is sent stops the other side's reading (backpressure) and
//     the relay never holds more than the two buffers. A write of one buffer to the client that
//     has not finished within kWriteTimeout ends the relay; reading has no deadline of its own (the
//     protocol inside has its own keep-alive rules, and the other side closes when they expire).
//   - The end: either side closing or failing ends both. The loopback end closes at once; the
//     client gets TLS close_notify when the session is still whole (no write to it was cut short),
//     waiting at most kCloseNotifyWait for its answer, and its socket closes.
//
// Lives by shared_ptr on the web thread, kept alive by its pending operations; it owns both
// sockets, the acceptor and the TLS stream, and holds the HTTPS connection's place under the HTTP
// connection caps until it ends (the loopback pair is never counted by them).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/connection_limiter.h"
#include "common/websocket_handover.h"
#include "web/http_connection.h"
#include "web/request_handler.h"

namespace veltrane {

class TlsWebSocketRelay : public std::enable_shared_from_this<TlsWebSocketRelay> {
 public:
  static constexpr std::size_t kBufferBytes = 16 * 1024;  // one TLS record's worth
  static constexpr int kPairAttempts = 4;
  static constexpr std::chrono::seconds kPairTimeout{5};
  static constexpr std::chrono::seconds kWriteTimeout{30};
  static constexpr std::chrono::seconds kCloseNotifyWait{2};

  // stream: the HTTPS connection's TLS stream, with no operation pending; early: bytes the client
  // sent after the upgrade request, which go to the loopback end first.
  TlsWebSocketRelay(TlsHttpStream stream, std::string early, ConnectionLimiter::Slot slot);
  TlsWebSocketRelay(const TlsWebSocketRelay&) = delete;
  TlsWebSocketRelay& operator=(const TlsWebSocketRelay&) = delete;

  // Makes the loopback pair; then gives handover (with the pair's other end as its socket) to
  // deliver and starts relaying. When the pair cannot be made the client's connection closes and
  // deliver is never called.
  void start(WebSocketHandover handover, RequestHandler::DeliverConnection deliver);

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, WebExecutor>;
  using Timer = boost::asio::basic_waitable_timer<
      std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, WebExecutor>;

  PlainHttpStream& client_tcp() { return boost::beast::get_lowest_layer(tls_); }
  void accept_next();
  void check_pair();
  void read_client();
  void write_loopback(std::size_t n);
  void read_loopback();
  void write_client(std::size_t n);
  void end();
  void close_client_when_idle();

  TlsHttpStream tls_;
  WebTcpSocket loopback_;  // our end of the pair
  Acceptor acceptor_;
  Timer pair_timer_;
  ConnectionLimiter::Slot slot_;
  std::string early_;
  WebSocketHandover handover_;
  RequestHandler::DeliverConnection deliver_;
  std::optional<WebTcpSocket> accepted_;  // the pair's other end, once accepted
  std::array<char, kBufferBytes> to_loopback_{};
  std::array<char, kBufferBytes> to_client_{};
  int strangers_ = 0;       // accepted connections that were not our own
  bool connected_ = false;  // our end's connect completed
  bool paired_ = false;
  bool client_reading_ = false;  // a TLS read is pending
  bool client_writing_ = false;  // a TLS write is pending
  bool session_whole_ = true;    // no TLS failure and no cut-off write: close_notify may go out
  bool ending_ = false;
  bool closing_client_ = false;
};

}  // namespace veltrane
