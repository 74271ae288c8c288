// One HTTP connection, Beast-example style: the session owns its stream and keeps itself alive
// through the handlers it has pending. One template serves plain and TLS streams; the few steps
// that differ (handshake, the plain stream's answer at once, the close) branch on kTls.
#include "web/http_connection.h"

#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/http_request.h"
#include "web/request_handler.h"
#include "web/tls_websocket_relay.h"

namespace veltrane {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 64 * 1024;

// An address as text; an IPv4 peer on a dual-stack socket is named as IPv4.
std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

// The address of our own end of the connection as text.
std::string local_address_of(const WebTcpSocket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return {};
  return address_text(endpoint.address());
}

HttpRequest to_api_request(http::request<http::string_body>& req, const WebTcpSocket& socket,
                           const boost::asio::ip::tcp::endpoint& peer, bool over_tls) {
  HttpRequest out;
  out.remote_address = address_text(peer.address());
  out.local_address = local_address_of(socket);
  out.over_tls = over_tls;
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

template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream stream, RequestHandler& handler,
                                       const ServeOptions& options, ConnectionLimiter::Slot slot,
                                       const boost::asio::ip::tcp::endpoint& peer)
    : stream_(std::move(stream)),
      handler_(handler),
      options_(options),
      slot_(std::move(slot)),
      peer_(peer) {}

template <class Stream>
void HttpConnection<Stream>::start() {
  if constexpr (kTls) {
    asio::dispatch(stream_.get_executor(),
                   [self = this->shared_from_this()] { self->handshake(); });
  } else {
    asio::dispatch(stream_.get_executor(),
                   [self = this->shared_from_this()] { self->answer_at_once(); });
  }
}

// A client that never completes its handshake (or sends something that is not TLS) is closed
// without a word once the handshake fails or its time is up.
template <class Stream>
void HttpConnection<Stream>::handshake() {
  if constexpr (kTls) {
    expires_after(std::chrono::seconds(kHandshakeTimeoutSeconds));
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->socket().close(ec);
                              self->read_request();
                            });
  }
}

// The common case of a media server's callback or a benchmark: the whole request is already
// there when the connection is accepted, and its API reply fits the socket's send buffer. Then
// the connection is answered and closed with one read, one write and one close, and never waits
// in the event loop. Anything else (a request still arriving, a static file, a kept connection,
// a reply that comes later or does not fit) goes through the loop's asynchronous operations.
template <class Stream>
void HttpConnection<Stream>::answer_at_once() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  beast::error_code ec;
  const std::size_t n = socket().read_some(buffer_.prepare(kFirstReadSize), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
      ec != asio::error::interrupted) {
    socket().close(ec);  // gone before it asked anything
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

template <class Stream>
void HttpConnection<Stream>::read_request() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  continue_read();
}

template <class Stream>
void HttpConnection<Stream>::continue_read() {
  expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  http::async_read(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

template <class Stream>
void HttpConnection<Stream>::on_read(beast::error_code ec) {
  if (!ec) return handle_request();
  if (ec == http::error::header_limit) return reject(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return reject(http::status::payload_too_large);
  const auto& http_errors = beast::error_code(http::error::header_limit).category();
  if (ec.category() == http_errors && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return reject(http::status::bad_request);
  }
  // End of stream, a stalled client, or a socket error: nothing more to say.
  socket().close(ec);
}

template <class Stream>
std::string HttpConnection<Stream>::with_transport_security(std::string bytes) const {
  if constexpr (kTls) {
    const std::size_t line_end = bytes.find("\r\n");
    if (line_end != std::string::npos) {
      bytes.insert(line_end + 2, "Strict-Transport-Security: max-age=" +
                                     std::to_string(options_.hsts_max_age_seconds) + "\r\n");
    }
  }
  return bytes;
}

template <class Stream>
void HttpConnection<Stream>::reject(http::status status) {
  api_bytes_ = with_transport_security(std::string(rejection_text(status)));
  expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  asio::async_write(stream_, asio::buffer(api_bytes_),
                    [self = this->shared_from_this()](beast::error_code, std::size_t) {
                      self->close_gracefully();
                    });
}

template <class Stream>
void HttpConnection<Stream>::handle_request() {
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
    // The executor is kept apart from the stream: after a WebSocket handover over HTTPS the
    // stream is gone to the relay when the dropped reply reports back.
    const WebExecutor executor = stream_.get_executor();
    ApiReply reply(executor, [self = this->shared_from_this(), head, executor](std::string bytes) {
      if (head) bytes = head_only(std::move(bytes));
      asio::dispatch(executor, [self, bytes = std::move(bytes)]() mutable {
        self->write_api_reply(std::move(bytes));
      });
    });
    if (beast::websocket::is_upgrade(req)) {
      // The upgrade request stays whole for whoever takes the connection over.
      HttpRequest request = to_api_request(req, socket(), peer_, kTls);
      req.body() = request.body;
      return handler_.upgrade(
          request,
          [self = this->shared_from_this()](RequestHandler::DeliverConnection deliver) {
            self->hand_over(std::move(deliver));
          },
          std::move(reply));
    }
    handler_.handle(to_api_request(req, socket(), peer_, kTls), std::move(reply));
    return;
  }
  at_once_ = false;
  write_static(serve_static(options_, req), req.keep_alive());
}

template <class Stream>
void HttpConnection<Stream>::hand_over(RequestHandler::DeliverConnection deliver) {
  WebSocketHandover handover;
  beast::error_code ec;
  handover.peer = peer_;
  handover.request = std::move(parser_->get());
  beast::get_lowest_layer(stream_).expires_never();
  handed_over_ = true;
  if constexpr (kTls) {
    // What the client sent after the upgrade request goes through the relay first.
    std::string early = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto relay =
        std::make_shared<TlsWebSocketRelay>(std::move(stream_), std::move(early), std::move(slot_));
    relay->start(std::move(handover), std::move(deliver));
  } else {
    const auto protocol = socket().local_endpoint(ec).protocol();
    const auto native = socket().release(ec);
    if (!ec) handover.own(native, protocol);
    deliver(std::move(handover));
  }
}

template <class Stream>
void HttpConnection<Stream>::write_api_reply(std::string bytes) {
  if (handed_over_) return;  // the reply dropped after a handover: the connection is gone
  if (at_once_ && close_at_once_ && !bytes.empty()) {
    beast::error_code ec;
    const std::size_t sent = socket().write_some(asio::buffer(bytes), ec);
    if (sent == bytes.size() || (ec && ec != asio::error::would_block &&
                                 ec != asio::error::try_again && ec != asio::error::interrupted)) {
      socket().close(ec);
      return;
    }
    bytes.erase(0, sent);  // the loop sends the rest
  }
  at_once_ = false;
  if (bytes.empty()) return close_gracefully();
  api_bytes_ = with_transport_security(std::move(bytes));
  expires_after(std::chrono::seconds(kStallTimeoutSeconds));
  // An API reply says "Connection:close", so the server closes once it is written.
  asio::async_write(stream_, asio::buffer(api_bytes_),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec || (!kTls && self->close_at_once_)) return self->socket().close(ec);
                      self->close_gracefully();
                    });
}

template <class Stream>
void HttpConnection<Stream>::write_static(StaticReply reply, bool keep_alive) {
  if (keep_alive && !no_delay_) {
    // Replies on a kept connection must not wait for the client's delayed acknowledgement.
    beast::error_code ignored;
    socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    no_delay_ = true;
  }
  static_reply_ = std::move(reply);
  std::visit(
      [&](auto& res) {
        res.keep_alive(keep_alive);
        if constexpr (kTls) {
          res.set("Strict-Transport-Security",
                  "max-age=" + std::to_string(options_.hsts_max_age_seconds));
        }
        expires_after(std::chrono::seconds(kStallTimeoutSeconds));
        http::async_write(
            stream_, res,
            [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
              self->static_reply_.reset();
              if (ec) return self->socket().close(ec);
              if (!keep_alive) return self->close_gracefully();
              self->read_request();
            });
      },
      *static_reply_);
}

template <class Stream>
void HttpConnection<Stream>::close_gracefully() {
  if constexpr (kTls) {
    // TLS ends with close_notify both ways; the peer's answer (or its close) ends the wait.
    expires_after(kDrainTimeout);
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      self->socket().close(ignored);
    });
    return;
  }
  // Half-close, then read what the client still sends until it closes too, so that unread
  // request bytes never turn the close into a reset that could destroy the reply in flight.
  beast::error_code ec;
  socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return socket().close(ec);
  expires_after(kDrainTimeout);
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
        self->socket().close(ignored);
        return;
      }
      self->stream_.async_read_some(asio::buffer(*chunk), std::move(*this));
    }
  };
  Drain{this->shared_from_this(), drained, chunk}(beast::error_code{}, 0);
}

template class HttpConnection<PlainHttpStream>;
template class HttpConnection<TlsHttpStream>;

}  // namespace veltrane
