// One HTTP connection: reads requests with size limits and a stall timeout, hands API requests
// to the router and closes after their reply, and serves static files with keep-alive. A
// WebSocket upgrade for a routed path is offered to the router, which may take the socket over.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/websocket_handover.h"
#include "web/static_files.h"

namespace veltrane {

class RequestHandler;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // Bound to the io_context's own executor type rather than a type-erased one: every operation
  // of every connection copies its executor, and the web thread runs exactly one io_context.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  static constexpr std::size_t kHeaderLimit = 8 * 1024;
  static constexpr std::size_t kBodyLimit = 64 * 1024;
  static constexpr int kStallTimeoutSeconds = 30;

  static constexpr std::size_t kFirstReadSize = 4096;

  // Takes over an accepted socket in non-blocking mode.
  HttpConnection(Socket socket, RequestHandler& handler, const ServeOptions& options);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  void start();

 private:
  void answer_at_once();
  void read_request();
  void continue_read();
  void on_read(boost::beast::error_code ec);
  void reject(boost::beast::http::status status);
  void handle_request();
  // Gives up the socket and the request, for a WebSocket upgrade the handler took over.
  WebSocketHandover hand_over();
  void write_api_reply(std::string bytes);
  void write_static(StaticReply reply, bool keep_alive);
  void close_gracefully();

  boost::beast::basic_stream<boost::asio::ip::tcp, Executor> stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string api_bytes_;
  std::optional<StaticReply> static_reply_;
  RequestHandler& handler_;
  const ServeOptions& options_;
  // True while the connection is answered without waiting (see answer_at_once).
  bool at_once_ = true;
  bool close_at_once_ = false;  // the API request asked to close, with nothing after it
  bool no_delay_ = false;       // TCP_NODELAY set, once the connection is kept alive
};

}  // namespace veltrane
