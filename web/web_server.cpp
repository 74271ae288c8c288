// The web thread: listeners (plain and TLS), accept loops and the session sweep timer on one
// io_context.
#include "web/web_server.h"
#include "common/fixed_lines.h"
#include "common/log.h"

#include "common/tcp_listener.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/http_connection.h"
#include "web/request_handler.h"

namespace veltrane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts connections for as long as the loop runs. Each wakeup takes every connection that is
// waiting (up to a bound, so one burst cannot starve the sessions), which saves a trip through
// the event loop per connection under load. When descriptors run out the listener pauses briefly
// instead of spinning, and everyone already connected goes on being served. With a TLS context
// its connections speak HTTPS, otherwise plain HTTP.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr int kAcceptsPerWakeup = 64;

  Listener(asio::io_context& io, tcp::acceptor acceptor, RequestHandler& handler,
           const ServeOptions& options, ConnectionLimiter& limiter,
           std::shared_ptr<asio::ssl::context> tls = nullptr)
      : io_(io),
        limiter_(limiter),
        acceptor_(std::move(acceptor)),
        pause_(io),
        handler_(handler),
        options_(options),
        tls_(std::move(tls)) {}

  void accept() {
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    wait();
  }

 private:
#if defined(_WIN32)
  // Windows: each connection is accepted through the completion port. (A readiness wait on the
  // listening socket is never signalled under Wine, so the loop below would never run.)
  void wait() {
    auto socket = std::make_shared<WebTcpSocket>(io_);
    acceptor_.async_accept(*socket,
                           [self = shared_from_this(), socket](boost::system::error_code ec) {
                             if (ec == asio::error::operation_aborted) return;
                             if (!ec) {
                               const auto peer = socket->remote_endpoint(ec);
                               if (!ec) self->serve(std::move(*socket), peer);
                             }
                             self->wait();
                           });
  }
#else
  void wait() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [self = shared_from_this()](boost::system::error_code ec) {
                           if (ec == asio::error::operation_aborted) return;
                           self->accept_waiting();
                         });
  }

  void accept_waiting() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
      WebTcpSocket socket(io_);
      tcp::endpoint peer;  // from the accept itself: no further call asks the system for it
      boost::system::error_code ec;
      acceptor_.accept(socket, peer, ec);  // the acceptor is non-blocking: never waits here
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec) {
        // Out of descriptors (or memory): pause instead of spinning on the ready listener.
        pause_.expires_after(std::chrono::milliseconds(50));
        pause_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
          if (!wait_ec) self->wait();
        });
        return;
      }
      serve(std::move(socket), peer);
    }
    wait();
  }
#endif

  // Serves an accepted connection from peer.
  void serve(WebTcpSocket socket, const tcp::endpoint& peer) {
    boost::system::error_code ec;
    ConnectionLimiter::Slot slot = limiter_.admit(peer.address());
    if (!slot) return;  // over a cap: closed at once
    // Non-blocking, so that answer_at_once never waits for a client.
    socket.non_blocking(true, ec);
    if (ec) return;
    if (tls_) {
      // A TLS exchange is several small writes in a row (handshake flights, session tickets,
      // the reply, close_notify): without this each would wait for the client's delayed
      // acknowledgement of the one before.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<TlsHttpConnection>(TlsHttpStream(std::move(socket), *tls_), handler_,
                                          options_, std::move(slot), peer)
          ->start();
    } else {
      std::make_shared<PlainHttpConnection>(PlainHttpStream(std::move(socket)), handler_, options_,
                                            std::move(slot), peer)
          ->start();
    }
  }

  asio::io_context& io_;
  ConnectionLimiter& limiter_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  RequestHandler& handler_;
  const ServeOptions& options_;
  std::shared_ptr<asio::ssl::context> tls_;
};

// Arms the sweep timer for one period; on expiry runs the sweep and arms it again.
void arm_sweep(asio::steady_timer& timer, RequestHandler& handler) {
  timer.expires_after(std::chrono::seconds(WebServer::kSweepPeriodSeconds));
  timer.async_wait([&timer, &handler](boost::system::error_code ec) {
    if (ec) return;
    handler.sweep();
    arm_sweep(timer, handler);
  });
}

}  // namespace

WebServer::WebServer() = default;

WebServer::~WebServer() {
  stop();
}

void WebServer::serve_https(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls) {
  https_port_ = port;
  tls_ = std::move(tls);
}

bool WebServer::start(std::uint16_t port, RequestHandler& handler, ServeOptions options) {
  if (thread_.joinable()) return true;
  port_ = port;
  handler_ = &handler;
  options_ = std::move(options);
  limiter_ = std::make_unique<ConnectionLimiter>(
      "HTTP", LogArea::web,
      ConnectionLimiter::CapSettings{"http_max_connections", "http_max_connections_per_address"},
      limits_);
  io_ = std::make_unique<asio::io_context>(1);
  boost::system::error_code ec;
  tcp::acceptor acceptor = open_tcp_listener(*io_, port_, ec);
  if (ec) {
    log_web_listener_failed();
    // io_ stays until the next start or destruction: the acceptor above still refers to it.
    return false;
  }
  tcp::acceptor https_acceptor(*io_);
  if (tls_) {
    https_acceptor = open_tcp_listener(*io_, https_port_, ec);
    if (ec) {
      log_line(LogLevel::error, LogArea::web, "Failed to create HTTPS listener");
      return false;  // both acceptors close here; nothing listens
    }
  }
  std::make_shared<Listener>(*io_, std::move(acceptor), *handler_, options_, *limiter_)->accept();
  if (tls_) {
    std::make_shared<Listener>(*io_, std::move(https_acceptor), *handler_, options_, *limiter_,
                               tls_)
        ->accept();
  }

  std::promise<void> ended;
  std::future<void> thread_ended = ended.get_future();
  thread_ = std::thread(&WebServer::run, this, std::move(ended));
  if (thread_ended.wait_for(std::chrono::milliseconds(kStartCheckMilliseconds)) ==
      std::future_status::timeout) {
    return true;
  }
  thread_.join();
  io_.reset();
  return false;
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
  io_.reset();  // closes every connection the loop still held
}

void WebServer::run(std::promise<void> ended) {
  asio::steady_timer sweep(*io_);
  arm_sweep(sweep, *handler_);
  log_web_server_started(static_cast<int>(port_));
  if (tls_)
    log_line(LogLevel::notice, LogArea::web, "Starting HTTPS server on port %d",
             static_cast<int>(https_port_));
  // run() returns only once stop() has stopped the loop: the listener always has work pending.
  io_->run();
  sweep.cancel();
  ended.set_value();
}

}  // namespace veltrane
