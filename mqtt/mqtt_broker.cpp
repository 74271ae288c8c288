// MqttBroker host: the start handshake, the broker thread with its listener, and stop.
#include "mqtt/mqtt_broker.h"

#include "app/tcp_listener.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/mqtt_broker_core.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts clients for as long as the loop runs. When descriptors run out the listener pauses
// briefly instead of spinning, and everyone already connected goes on being served.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::acceptor acceptor, mqtt::BrokerCore& core)
      : io_(io), acceptor_(std::move(acceptor)), pause_(io), core_(core) {}

  void accept() {
    acceptor_.async_accept(
        io_.get_executor(),
        [self = shared_from_this()](boost::system::error_code ec, mqtt::MqttSocket socket) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) {
            self->core_.accept(std::move(socket));
            return self->accept();
          }
          self->pause_.expires_after(std::chrono::milliseconds(100));
          self->pause_.async_wait([self](boost::system::error_code wait_ec) {
            if (!wait_ec) self->accept();
          });
        });
  }

  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  mqtt::BrokerCore& core_;
};

}  // namespace

void wait_while_flag(const std::atomic<int>& flag, int total_ms) {
  if (total_ms <= 0) return;
  const int step = std::min(total_ms, MqttBroker::kBrokerStartStepMilliseconds);
  for (int remaining = total_ms; remaining > 0 && flag.load() == 1; remaining -= step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

MqttBroker::MqttBroker() = default;

MqttBroker::~MqttBroker() = default;

void MqttBroker::require_credentials(std::string user_name, std::string password) {
  credentials_ = std::make_unique<mqtt::Credentials>(
      mqtt::Credentials{std::move(user_name), std::move(password)});
}

int MqttBroker::start(std::uint16_t port) {
  if (state == 1) return 1;
  if (thread_) return state;  // an ended thread waits for stop to join it
  port_ = port;
  starting = 1;
  stop_requested_ = false;
  io_ = std::make_unique<asio::io_context>(1);
  thread_ = std::make_unique<std::thread>(&MqttBroker::run, this);
  wait_while_flag(starting, kBrokerStartWaitMilliseconds);
  return state;
}

void MqttBroker::stop() {
  state = 0;
  if (!thread_) return;
  stop_requested_ = true;
  io_->stop();
  if (thread_->joinable()) thread_->join();
  thread_.reset();
  io_.reset();
}

void MqttBroker::run() {
  char address[32] = {};
  std::snprintf(address, sizeof address, "%s:%d", "0.0.0.0", static_cast<int>(port_));

  boost::system::error_code ec;
  tcp::acceptor acceptor = open_tcp_listener(*io_, port_, ec);
  if (ec) {
    std::printf("MQTT mg_bind(%s) failed\n", address);
    std::fflush(stdout);
    return;  // state stays 0 and starting stays 1: start gives up after its full wait
  }

  std::optional<mqtt::Credentials> credentials;
  if (credentials_) credentials = *credentials_;
  auto core = std::make_unique<mqtt::BrokerCore>(*io_, std::move(credentials));
  auto listener = std::make_shared<Listener>(*io_, std::move(acceptor), *core);
  listener->accept();

  std::printf("MQTT broker started on %s\n", address);
  std::fflush(stdout);
  state = 1;
  starting = 0;

  while (!stop_requested_) {
    io_->run();
    if (!stop_requested_) io_->restart();
  }

  // Close the listener and every client, let the cancelled operations finish, then free the
  // broker's state before the loop itself goes.
  listener->close();
  core->close_all();
  io_->restart();
  io_->poll();
  listener.reset();
  core.reset();
}
