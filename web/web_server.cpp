// The web thread: listener, accept loop and the session sweep timer on one io_context.
#include "web/web_server.h"

#include "app/tcp_listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/http_event_handler.h"
#include "web/http_session.h"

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

  Listener(asio::io_context& io, tcp::acceptor acceptor, ClusterApp* app)
      : io_(io), acceptor_(std::move(acceptor)), pause_(io), app_(app) {}

  void accept() {
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    wait();
  }

 private:
  void wait() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [self = shared_from_this()](boost::system::error_code ec) {
                           if (ec == asio::error::operation_aborted) return;
                           self->accept_waiting();
                         });
  }

  void accept_waiting() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
      // accept4 hands out the descriptor already non-blocking, ready for answer_at_once.
      const int descriptor =
          ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (descriptor < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (descriptor < 0 && (errno == ECONNABORTED || errno == EINTR)) continue;
      if (descriptor < 0) {
        pause_.expires_after(std::chrono::milliseconds(50));
        pause_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
          if (!wait_ec) self->wait();
        });
        return;
      }
      std::make_shared<HttpSession>(io_, descriptor, app_)->start();
    }
    wait();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  ClusterApp* app_;
};

// Arms the sweep timer for one period; on expiry runs the sweep and arms it again.
void arm_sweep(asio::steady_timer& timer, ClusterApp* app) {
  timer.expires_after(std::chrono::seconds(WebServer::kExpiryPeriodSeconds));
  timer.async_wait([&timer, app](boost::system::error_code ec) {
    if (ec) return;
    http_sweep_timer(*app);
    arm_sweep(timer, app);
  });
}

}  // namespace

WebServer::WebServer() : serve_options(std::make_unique<ServeOptions>()) {}

WebServer::~WebServer() = default;

bool WebServer::start(std::uint16_t port, ClusterApp* user_data) {
  if (thread_.joinable()) return true;
  port_ = port;
  user_data_ = user_data;
  stop_requested = 0;
  io_ = std::make_unique<asio::io_context>(1);
  std::promise<void> ended;
  thread_ended_ = ended.get_future();
  thread_ = std::thread(&WebServer::run, this, std::move(ended));
  if (thread_ended_.wait_for(std::chrono::milliseconds(kStartCheckMilliseconds)) ==
      std::future_status::timeout) {
    return true;
  }
  thread_.join();
  return false;
}

void WebServer::stop() {
  stop_requested = 1;
  if (!thread_.joinable()) return;
  io_->stop();
  if (thread_ended_.wait_for(std::chrono::milliseconds(kStopWaitMilliseconds)) ==
      std::future_status::ready) {
    thread_.join();
    io_.reset();  // closes every connection the loop still held
  } else {
    // The thread outlived the wait: forget it, and leave it the loop it still runs.
    thread_.detach();
    (void)io_.release();
  }
}

void WebServer::run(std::promise<void> ended) {
  boost::system::error_code ec;
  tcp::acceptor acceptor = open_tcp_listener(*io_, port_, ec);
  if (ec) {
    std::printf("Failed to create listener\n");
    std::fflush(stdout);
    ended.set_value();
    return;
  }
  std::make_shared<Listener>(*io_, std::move(acceptor), user_data_)->accept();
  asio::steady_timer sweep(*io_);
  arm_sweep(sweep, user_data_);
  std::printf("Starting web server on port %d\n", static_cast<int>(port_));
  std::fflush(stdout);
  while (!stop_requested) {
    io_->run();
    if (!stop_requested) io_->restart();
  }
  sweep.cancel();
  ended.set_value();
}
