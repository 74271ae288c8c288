// The web thread: listener, accept loop and the session sweep timer on one io_context.
#include "web/web_server.h"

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

// Accepts connections for as long as the loop runs. When descriptors run out the listener
// pauses briefly instead of spinning, and everyone already connected goes on being served.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::acceptor acceptor, ClusterApp* app)
      : acceptor_(std::move(acceptor)), pause_(io), app_(app) {}

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), self->app_)->start();
        return self->accept();
      }
      self->pause_.expires_after(std::chrono::milliseconds(50));
      self->pause_.async_wait([self](boost::system::error_code wait_ec) {
        if (!wait_ec) self->accept();
      });
    });
  }

 private:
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
  tcp::acceptor acceptor(*io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port_);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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
