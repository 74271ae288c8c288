// One HTTP connection, Beast-example style: the session owns its stream and keeps itself alive
// through the handlers it has pending.
#include "web/http_connection.h"

#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/http_request.h"
#include "web/request_handler.h"

namespace veltrane {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 64 * 1024;

std::string remote_address_of(const HttpConnection::Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  // An IPv4 peer on a dual-stack socket is named as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

HttpRequest to_api_request(http::request<http::string_body>& req,
                           const HttpConnection::Socket& socket) {
  HttpRequest out;
  out.remote_address = remote_address_of(socket);
  out.method = std::string(req.method_string());
  const auto [path, query] = split_request_target(req.target());
  out.uri = std::string(path);
  out.query_string = std::string(query);
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(req.body());
  return out;
}

std::string_view rejection_text(http::status status) {
  switch (status) {
    case http::status::request_header_fields_too_large:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    case http::status::payload_too_large:
      return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case http::status::not_implemented:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    default:
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
}

// True when every Transfer-Encoding field names "chunked" alone, the one coding this server
// reads; any other coding (RFC 9112, 6.1) is answered 501.
bool transfer_coding_known(const http::request<http::string_body>& req) {
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view value = field.value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!beast::iequals(value, "chunked")) return false;
  }
  return true;
}

// The header block of an API reply alone, for HEAD.
std::string head_only(std::string bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end != std::string::npos) bytes.resize(end + 4);
  return bytes;
}

}  // namespace

HttpConnection::HttpConnection(Socket socket, RequestHandler& handler, const ServeOptions& options)
    : stream_(std::move(socket)), handler_(handler), options_(options) {}

void HttpConnection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->answer_at_once(); });
}

// The common case of a media server's callback or a benchmark: the whole request is already
// there when the connection is accepted, and its API reply fits the socket's send buffer. Then
// the connection is answered and closed with one read, one write and one close, and never waits
// in the event loop. Anything else (a request still arriving, a static file, a kept connection,
// a reply that comes later or does not fit) goes through the loop's asynchronous operations.
void HttpConnection::answer_at_once() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  beast::error_code ec;
  const std::size_t n = stream_.socket().read_some(buffer_.prepare(kFirstReadSize), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
      ec != asio::error::interrupted) {
    stream_.socket().close(ec);  // gone before it asked anything
    return;
  }
  ec = {};
  if (n > 0) {
    buffer_.commit(n);
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
  }
  if (!ec && parser_->is_done()) return handle_request();
  at_once_ = false;
  if (ec) return on_read(ec);
  continue_read();
}

void HttpConnection::read_request() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  continue_read();
}

void HttpConnection::continue_read() {
  stream_.expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void HttpConnection::on_read(beast::error_code ec) {
  if (!ec) return handle_request();
  if (ec == http::error::header_limit) return reject(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return reject(http::status::payload_too_large);
  const auto& http_errors = beast::error_code(http::error::header_limit).category();
  if (ec.category() == http_errors && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return reject(http::status::bad_request);
  }
  // End of stream, a stalled client, or a socket error: nothing more to say.
  stream_.socket().close(ec);
}

void HttpConnection::reject(http::status status) {
  api_bytes_ = std::string(rejection_text(status));
  stream_.expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  asio::async_write(
      stream_, asio::buffer(api_bytes_),
      [self = shared_from_this()](beast::error_code, std::size_t) { self->close_gracefully(); });
}

void HttpConnection::handle_request() {
  auto& req = parser_->get();
  if (!transfer_coding_known(req)) return reject(http::status::not_implemented);
  // HTTP/1.1 requires Host (RFC 9112, 3.2).
  if (req.version() == 11 && req.find(http::field::host) == req.end()) {
    return reject(http::status::bad_request);
  }
  const auto [path, query] = split_request_target(req.target());
  if (handler_.handles(path)) {
    // A client that asked to close sends nothing more (RFC 9112, 9.6), so once its reply is out
    // the socket can close at once: nothing unread is left to turn the close into a reset.
    close_at_once_ = !req.keep_alive() && buffer_.size() == 0;
    const bool head = req.method() == http::verb::head;
    ApiReply reply(stream_.get_executor(), [self = shared_from_this(), head](std::string bytes) {
      if (head) bytes = head_only(std::move(bytes));
      asio::dispatch(self->stream_.get_executor(), [self, bytes = std::move(bytes)]() mutable {
        self->write_api_reply(std::move(bytes));
      });
    });
    if (beast::websocket::is_upgrade(req)) {
      // The upgrade request stays whole for whoever takes the connection over.
      HttpRequest request = to_api_request(req, stream_.socket());
      req.body() = request.body;
      return handler_.upgrade(
          request, [self = shared_from_this()] { return self->hand_over(); }, std::move(reply));
    }
    handler_.handle(to_api_request(req, stream_.socket()), std::move(reply));
    return;
  }
  at_once_ = false;
  write_static(serve_static(options_, req), req.keep_alive());
}

WebSocketHandover HttpConnection::hand_over() {
  WebSocketHandover handover;
  beast::error_code ec;
  handover.peer = stream_.socket().remote_endpoint(ec);
  const auto protocol = stream_.socket().local_endpoint(ec).protocol();
  handover.request = std::move(parser_->get());
  stream_.expires_never();
  const auto socket = stream_.socket().release(ec);
  if (!ec) handover.own(socket, protocol);
  return handover;
}

void HttpConnection::write_api_reply(std::string bytes) {
  if (at_once_ && close_at_once_ && !bytes.empty()) {
    beast::error_code ec;
    const std::size_t sent = stream_.socket().write_some(asio::buffer(bytes), ec);
    if (sent == bytes.size() || (ec && ec != asio::error::would_block &&
                                 ec != asio::error::try_again && ec != asio::error::interrupted)) {
      stream_.socket().close(ec);
      return;
    }
    bytes.erase(0, sent);  // the loop sends the rest
  }
  at_once_ = false;
  if (bytes.empty()) return close_gracefully();
  api_bytes_ = std::move(bytes);
  stream_.expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  // An API reply says "Connection:close", so the server closes once it is written.
  asio::async_write(stream_, asio::buffer(api_bytes_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec || self->close_at_once_) return self->stream_.socket().close(ec);
                      self->close_gracefully();
                    });
}

void HttpConnection::write_static(StaticReply reply, bool keep_alive) {
  if (keep_alive && !no_delay_) {
    // Replies on a kept connection must not wait for the client's delayed acknowledgement.
    beast::error_code ignored;
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    no_delay_ = true;
  }
  static_reply_ = std::move(reply);
  std::visit(
      [&](auto& res) {
        res.keep_alive(keep_alive);
        stream_.expires_after(std::chrono::seconds(kStallTimeoutSeconds));
        http::async_write(
            stream_, res,
            [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
              self->static_reply_.reset();
              if (ec) return self->stream_.socket().close(ec);
              if (!keep_alive) return self->close_gracefully();
              self->read_request();
            });
      },
      *static_reply_);
}

void HttpConnection::close_gracefully() {
  // Half-close, then read what the client still sends until it closes too, so that unread
  // request bytes never turn the close into a reset that could destroy the reply in flight.
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return stream_.socket().close(ec);
  stream_.expires_after(kDrainTimeout);
  auto drained = std::make_shared<std::size_t>(0);
  auto chunk = std::make_shared<std::array<char, 4096>>();
  struct Drain {
    std::shared_ptr<HttpConnection> self;
    std::shared_ptr<std::size_t> drained;
    std::shared_ptr<std::array<char, 4096>> chunk;
    void operator()(beast::error_code error, std::size_t n) {
      *drained += n;
      if (error || *drained > kDrainLimit) {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
        return;
      }
      self->stream_.async_read_some(asio::buffer(*chunk), std::move(*this));
    }
  };
  Drain{shared_from_this(), drained, chunk}(beast::error_code{}, 0);
}

}  // namespace veltrane
