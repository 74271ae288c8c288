// One HTTP connection over either stream the web server accepts: plain TCP or TLS over TCP. It
// reads requests with size limits and a stall timeout, hands API requests to the router and
// closes after their reply, and serves static files with keep-alive. A TLS connection first
// completes its handshake within kHandshakeTimeoutSeconds; everything after that is the same.
//
// Owned by the web thread: every member runs there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/websocket_handover.h"
#include "common/connection_limiter.h"
#include "web/request_handler.h"
#include "web/static_files.h"

namespace veltrane {

// Bound to the io_context's own executor type rather than a type-erased one: every operation
// of every connection copies its executor, and the web thread runs exactly one io_context.
using WebExecutor = boost::asio::io_context::executor_type;
using WebTcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, WebExecutor>;
using PlainHttpStream = boost::beast::basic_stream<boost::asio::ip::tcp, WebExecutor>;
using TlsHttpStream = boost::beast::ssl_stream<PlainHttpStream>;

template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsHttpStream>;

  static constexpr std::size_t kHeaderLimit = 8 * 1024;
  static constexpr std::size_t kBodyLimit = 64 * 1024;
  static constexpr int kStallTimeoutSeconds = 30;
  static constexpr int kHandshakeTimeoutSeconds = 10;

  static constexpr std::size_t kFirstReadSize = 4096;

  // Takes over a stream whose socket is accepted from peer and in non-blocking mode; holds
  // slot, its place under the connection caps, until it is destroyed.
  HttpConnection(Stream stream, RequestHandler& handler, const ServeOptions& options,
                 ConnectionLimiter::Slot slot, const boost::asio::ip::tcp::endpoint& peer);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  void start();

 private:
  WebTcpSocket& socket() { return boost::beast::get_lowest_layer(stream_).socket(); }
  void expires_after(std::chrono::steady_clock::duration timeout) {
    boost::beast::get_lowest_layer(stream_).expires_after(timeout);
  }
  void handshake();
  void answer_at_once();
  void read_request();
  void continue_read();
  void on_read(boost::beast::error_code ec);
  void reject(boost::beast::http::status status);
  // Over TLS, bytes of a whole answer with the Strict-Transport-Security field after the status
  // line; plain answers unchanged.
  std::string with_transport_security(std::string bytes) const;
  void handle_request();
  // Gives up the connection and the request to deliver, for a WebSocket upgrade the handler took
  // over: a plain connection its socket; a TLS connection (a TLS session cannot change threads)
  // moves its stream into a TlsWebSocketRelay, which delivers one end of a loopback pair.
  void hand_over(RequestHandler::DeliverConnection deliver);
  void write_api_reply(std::string bytes);
  void write_static(StaticReply reply, bool keep_alive);
  void close_gracefully();

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string api_bytes_;
  std::optional<StaticReply> static_reply_;
  RequestHandler& handler_;
  const ServeOptions& options_;
  ConnectionLimiter::Slot slot_;
  boost::asio::ip::tcp::endpoint peer_;  // as the accept gave it
  // True while the connection is answered without waiting (see answer_at_once); plain only.
  bool at_once_ = !kTls;
  bool close_at_once_ = false;  // the API request asked to close, with nothing after it
  bool no_delay_ = false;       // TCP_NODELAY set, once the connection is kept alive
  bool handed_over_ = false;    // the stream is gone to a WebSocket: nothing more is written
};

using PlainHttpConnection = HttpConnection<PlainHttpStream>;
using TlsHttpConnection = HttpConnection<TlsHttpStream>;

extern template class HttpConnection<PlainHttpStream>;
extern template class HttpConnection<TlsHttpStream>;

}  // namespace veltrane
