// The exchange (GET, or POST with a body): resolve, connect, write, read with Beast's parser
// under a body limit, all under one deadline on the stream.
#include "fleet/http_fetch.h"

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace veltrane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  std::string_view port = "80";
  // The last colon separates a port only when no ']' follows it. So "[::1]" without a port keeps
  // its colons in the host, and the port stays "80".
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  // The port must be one to five decimal digits. The host must not be empty and may not hold '@',
  // a space or '/', so user info before the host is refused.
  if (authority.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      authority.find_first_of("@ /") != std::string_view::npos) {
    return std::nullopt;
  }
  out.host = authority;
  out.port = port;
  return out;
}

namespace {

// Holds one request's state, kept alive by the shared_ptr that each pending handler captures. The
// chain runs resolve, connect, write, read head, read body, and every path ends in deliver.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, HttpUrl url, FetchLimits limits,
           std::function<void(FetchResult)> done)
      : resolver_(io), stream_(io), url_(std::move(url)), limits_(limits), done_(std::move(done)) {
    parser_.body_limit(limits_.max_body_bytes);
    parser_.header_limit(16 * 1024);
    // A GET unless post() is called. post() must come before start(), because the request is only
    // written after the connection is made.
    request_.method(http::verb::get);
  }

  // Makes the request a POST of body with this content type.
  void post(std::string body, std::string_view content_type) {
    request_.method(http::verb::post);
    request_.set(http::field::content_type, content_type);
    request_.body() = std::move(body);
    request_.prepare_payload();
  }

  void start() {
    // The stream's timeout and the timer below start together with the same length, so both bound
    // the same whole exchange.
    stream_.expires_after(limits_.timeout);
    // The deadline covers the name look-up too: the resolver is cancelled with the stream.
    deadline_ = std::make_shared<asio::steady_timer>(resolver_.get_executor(), limits_.timeout);
    deadline_->async_wait([self = shared_from_this()](beast::error_code ec) {
      // When deliver cancels the timer, ec is set and nothing happens. On a real expiry the
      // resolver is cancelled, and the resolve handler's error is reported by finish as "no answer
      // within" the timeout.
      if (!ec) self->resolver_.cancel();
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [self = shared_from_this()](beast::error_code ec, auto results) {
                              if (ec) return self->finish("cannot resolve " + self->url_.host, ec);
                              self->connect(results);
                            });
  }

 private:
  void connect(const asio::ip::tcp::resolver::results_type& results) {
    stream_.async_connect(results, [self = shared_from_this()](beast::error_code ec, auto) {
      if (ec) return self->finish("cannot connect", ec);
      // Target, version and Host are filled in only once connected. Host always carries the port,
      // for example "media1:80".
      self->request_.target(self->url_.target);
      self->request_.version(11);
      self->request_.set(http::field::host, self->url_.host + ":" + self->url_.port);
      // Each exchange uses its own connection, so the server is asked to close after replying.
      self->request_.set(http::field::connection, "close");
      http::async_write(self->stream_, self->request_,
                        [self](beast::error_code write_ec, std::size_t) {
                          if (write_ec) return self->finish("cannot send the request", write_ec);
                          self->read();
                        });
    });
  }

  // The head first: a declared length over the limit is refused before any of the body is read
  // (the parser's own limit covers chunked bodies).
  void read() {
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec == http::error::body_limit) return self->too_large();
                              if (ec) return self->finish("cannot read the reply", ec);
                              // There is no declared length for chunked bodies or bodies that end
                              // when the connection closes. Those bodies rely on the parser's body
                              // limit alone.
                              const auto length = self->parser_.content_length();
                              if (length && *length > self->limits_.max_body_bytes)
                                return self->too_large();
                              self->read_body();
                            });
  }

  void too_large() {
    // An empty error code makes finish use this text as it stands.
    finish("the reply is larger than " + std::to_string(limits_.max_body_bytes) + " bytes", {});
  }

  void read_body() {
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) return self->too_large();
                       if (ec) return self->finish("cannot read the reply", ec);
                       FetchResult result;
                       // A reply with any status is read whole. A non-2xx reply keeps its status
                       // and body, and its error reads, for example, "status 404".
                       result.status = static_cast<int>(self->parser_.get().result_int());
                       result.ok = result.status >= 200 && result.status < 300;
                       if (!result.ok) result.error = "status " + std::to_string(result.status);
                       result.body = std::move(self->parser_.get().body());
                       self->deliver(std::move(result));
                     });
  }

  void finish(std::string what, beast::error_code ec) {
    FetchResult result;
    // A timeout, or the abort caused by the deadline, reads "cannot connect: no answer within 2000
    // ms" at the default limit. Any other error appends the library's message.
    result.error =
        ec == beast::error::timeout || ec == asio::error::operation_aborted
            ? what + ": no answer within " + std::to_string(limits_.timeout.count()) + " ms"
        : ec ? what + ": " + ec.message()
             : what;
    deliver(std::move(result));
  }

  void deliver(FetchResult result) {
    // Cancelling the deadline makes its handler finish, which drops that handler's reference to
    // the exchange.
    if (deadline_) deadline_->cancel();
    beast::error_code ignored;
    // Errors are ignored here because the socket may never have connected.
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    // done_ is emptied before it is called, so a second path reaching deliver calls nothing, and
    // done runs at most once.
    if (done_) std::exchange(done_, nullptr)(std::move(result));
  }

  asio::ip::tcp::resolver resolver_;
  beast::tcp_stream stream_;
  HttpUrl url_;
  FetchLimits limits_;
  std::function<void(FetchResult)> done_;
  std::shared_ptr<asio::steady_timer> deadline_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
};

}  // namespace

namespace {

// The exchange for url, or nullptr after done was told the URL is not one.
std::shared_ptr<Exchange> exchange_for(asio::io_context& io, std::string_view url,
                                       FetchLimits limits, std::function<void(FetchResult)>& done) {
  // done is taken by reference and moved into the exchange only when the URL parses. For a bad URL
  // it runs at once, on the calling thread rather than io's.
  auto parsed = parse_http_url(url);
  if (!parsed) {
    FetchResult result;
    result.error = "not an http:// address: " + std::string(url);
    done(std::move(result));
    return nullptr;
  }
  return std::make_shared<Exchange>(io, std::move(*parsed), limits, std::move(done));
}

}  // namespace

void http_get(asio::io_context& io, std::string_view url, FetchLimits limits,
              std::function<void(FetchResult)> done) {
  if (auto exchange = exchange_for(io, url, limits, done)) exchange->start();
}

void http_post(asio::io_context& io, std::string_view url, std::string body,
               std::string_view content_type, FetchLimits limits,
               std::function<void(FetchResult)> done) {
  // post() changes the method and body before start() begins the chain.
  if (auto exchange = exchange_for(io, url, limits, done)) {
    exchange->post(std::move(body), content_type);
    exchange->start();
  }
}

}  // namespace veltrane
