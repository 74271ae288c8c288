// The web thread: listener, accept loop and the session sweep timer on one io_context.
#include "web/web_server.h"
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
// instead of spinning, and everyone already connected goes on being served.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr int kAcceptsPerWakeup = 64;

  Listener(asio::io_context& io, tcp::acceptor acceptor, RequestHandler& handler,
           const ServeOptions& options)
      : io_(io), acceptor_(std::move(acceptor)), pause_(io), handler_(handler), options_(options) {}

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
    auto socket = std::make_shared<HttpConnection::Socket>(io_);
    acceptor_.async_accept(
        *socket, [self = shared_from_this(), socket](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) socket->non_blocking(true, ec);
          if (!ec) {
            std::make_shared<HttpConnection>(std::move(*socket), self->handler_, self->options_)
                ->start();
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
      HttpConnection::Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);  // the acceptor is non-blocking: never waits here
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
      // Non-blocking, so that answer_at_once never waits for a client.
      socket.non_blocking(true, ec);
      if (ec) continue;
      std::make_shared<HttpConnection>(std::move(socket), handler_, options_)->start();
    }
    wait();
  }
#endif

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  RequestHandler& handler_;
  const ServeOptions& options_;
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

bool WebServer::start(std::uint16_t port, RequestHandler& handler, ServeOptions options) {
  if (thread_.joinable()) return true;
  port_ = port;
  handler_ = &handler;
  options_ = std::move(options);
  io_ = std::make_unique<asio::io_context>(1);
  boost::system::error_code ec;
  tcp::acceptor acceptor = open_tcp_listener(*io_, port_, ec);
  if (ec) {
    log_line("Failed to create listener");
    // io_ stays until the next start or destruction: the acceptor above still refers to it.
    return false;
  }
  std::make_shared<Listener>(*io_, std::move(acceptor), *handler_, options_)->accept();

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
  log_line("Starting web server on port %d", static_cast<int>(port_));
  // run() returns only once stop() has stopped the loop: the listener always has work pending.
  io_->run();
  sweep.cancel();
  ended.set_value();
}

}  // namespace veltrane
