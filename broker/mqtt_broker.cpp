// MqttBroker host: the listener, the broker thread, and stop.
#include "broker/mqtt_broker.h"
#include "common/fixed_lines.h"
#include "common/log.h"

#include "common/tcp_listener.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/mqtt_broker_core.h"
#include "common/tls_context.h"

namespace veltrane {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts clients for as long as the loop runs. When descriptors run out the listener pauses
// briefly instead of spinning, and everyone already connected goes on being served.
class BrokerListener : public std::enable_shared_from_this<BrokerListener> {
 public:
  // With tls, every accepted client starts with a TLS handshake in that context.
  // With hub_door, every accepted client comes through the hub's own door.
  BrokerListener(asio::io_context& io, tcp::acceptor acceptor, mqtt::BrokerCore& core,
                 asio::ssl::context* tls = nullptr, bool hub_door = false)
      : io_(io),
        acceptor_(std::move(acceptor)),
        pause_(io),
        core_(core),
        tls_(tls),
        hub_door_(hub_door) {}

  // Each accepted socket goes to the core path that matches this listener's kind, and then the
  // next accept is armed. On an error, such as running out of descriptors, it waits 100 ms on
  // pause_ and tries again, so the loop does not spin.
  void accept() {
    acceptor_.async_accept(
        io_.get_executor(),
        [self = shared_from_this()](boost::system::error_code ec, mqtt::MqttSocket socket) {
          // close() aborts the pending accept. Returning here without re-arming ends this
          // listener's loop and releases its self reference.
          if (ec == asio::error::operation_aborted) return;
          if (!ec) {
            if (self->hub_door_) {
              self->core_.accept_hub_door(std::move(socket));
            } else if (self->tls_) {
              self->core_.accept_tls(std::move(socket), *self->tls_);
            } else {
              self->core_.accept(std::move(socket));
            }
            // Re-armed from inside the handler, so exactly one accept is pending at a time.
            return self->accept();
          }
          self->pause_.expires_after(std::chrono::milliseconds(100));
          // close() cancels the timer, and the wait then ends with an error, so no retry follows a
          // close.
          self->pause_.async_wait([self](boost::system::error_code wait_ec) {
            if (!wait_ec) self->accept();
          });
        });
  }

  // Closing the acceptor aborts a pending accept and cancelling pause_ aborts a pending wait.
  // Neither handler re-arms, so the shared_ptr copies they hold are released once the loop runs
  // them. A close error is ignored.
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
  asio::ssl::context* tls_;
  bool hub_door_;
};

namespace {

// A listener on 127.0.0.1 at a port the system picks.
tcp::acceptor open_loopback_listener(asio::io_context& io, boost::system::error_code& ec) {
  // Each step runs only when the one before it succeeded. ec then holds the first error, and the
  // returned acceptor may not be listening.
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system pick one. start reads it back through local_endpoint.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

}  // namespace

MqttBroker::MqttBroker() = default;

// stop returns at once when the thread was never started, so destroying a broker that never ran is
// harmless.
MqttBroker::~MqttBroker() {
  stop();
}

void MqttBroker::require_credentials(std::string user_name, std::string password) {
  credentials_ = std::make_unique<mqtt::Credentials>(
      mqtt::Credentials{std::move(user_name), std::move(password)});
}

void MqttBroker::set_hub_login(std::string user_name, std::string secret, std::string client_id,
                               std::string reserved_root) {
  hub_login_ = std::make_unique<mqtt::HubLogin>(
      mqtt::HubLogin{mqtt::Credentials{std::move(user_name), std::move(secret)},
                     std::move(client_id), std::move(reserved_root)});
}

bool MqttBroker::start(std::uint16_t port) {
  // A second start while running changes nothing, not even the port.
  if (thread_.joinable()) return true;
  port_ = port;
  char address[32] = {};
  std::snprintf(address, sizeof address, "%s:%d", "0.0.0.0", static_cast<int>(port_));

  // Concurrency hint 1: only the broker thread ever runs this loop.
  io_ = std::make_unique<asio::io_context>(1);
  boost::system::error_code ec;
  // Opened here on the caller's thread, so a port that is taken fails start before any thread
  // exists.
  tcp::acceptor acceptor = open_tcp_listener(*io_, port_, ec);
  if (ec) {
    log_broker_bind_failed(address);
    log_line(LogLevel::error, LogArea::broker, "MQTT port %d cannot be listened on: %s",
             static_cast<int>(port_), ec.message().c_str());
    // io_ stays until the next start or destruction: the acceptor above still refers to it.
    return false;
  }
  // A TLS port of 0, or no settings at all, means no TLS listener.
  const auto tls_port = static_cast<std::uint16_t>(settings_ ? settings_->tls_port : 0);
  std::optional<tcp::acceptor> tls_acceptor;
  if (tls_port != 0) {
    std::string error;
    // Kept in a member because the TLS listener keeps only a raw pointer to the context.
    tls_context_ = server_tls_context(tls_, "mqtt_tls_port", error);
    if (!tls_context_) {
      log_line(LogLevel::error, LogArea::broker, "%s", error.c_str());
      return false;
    }
    tls_acceptor = open_tcp_listener(*io_, tls_port, ec);
    if (ec) {
      log_line(LogLevel::error, LogArea::broker, "MQTT over TLS cannot listen on 0.0.0.0:%d: %s",
               static_cast<int>(tls_port), ec.message().c_str());
      return false;
    }
  }
  // The core gets copies. The members stay as they are, so a later start uses the same credentials
  // and hub login.
  std::optional<mqtt::Credentials> credentials;
  if (credentials_) credentials = *credentials_;
  const mqtt::BrokerLimits limits =
      settings_ ? mqtt::BrokerLimits::from_settings(*settings_) : mqtt::BrokerLimits();
  // 0 switches the status messages off; mosquitto's sys_interval has the same default.
  sys_interval_ = std::chrono::seconds(settings_ ? settings_->sys_interval_seconds
                                                 : kDefaultSysIntervalSeconds);
  std::optional<mqtt::HubLogin> hub;
  if (hub_login_) hub = *hub_login_;
  core_ = std::make_unique<mqtt::BrokerCore>(*io_, std::move(credentials), limits, std::move(hub));
  // Without settings (a broker made by a test) nothing is kept.
  if (settings_ && settings_->persistence) {
    mqtt::BrokerStore::Options stored;
    stored.folder = settings_->persistence_folder.value_or("mqtt");
    stored.sync_milliseconds = static_cast<int>(settings_->persistence_sync_ms);
    std::string error;
    std::string report;
    // A store that cannot be opened frees the core and refuses the whole start.
    if (!core_->open_store(stored, error, report)) {
      log_line(LogLevel::error, LogArea::broker,
               "MQTT persistence cannot be used: %s; start-up stopped.", error.c_str());
      core_.reset();
      return false;
    }
    log_line(LogLevel::notice, LogArea::broker, "MQTT persistence in %s: %s",
             stored.folder.string().c_str(), report.c_str());
  }
  // The lock is released only when start returns, after running_ is set. A set_logins call that
  // comes meanwhile waits. Either it stored its table before this point and replace_logins below
  // uses it, or it finds running_ true and posts the table to the loop.
  std::unique_lock logins_lock(logins_mutex_);  // until running_ is set: see set_logins
  // quiet: no log line for the first table, and with no connections yet nothing is closed.
  core_->replace_logins(logins_, true);
  listener_ = std::make_shared<BrokerListener>(*io_, std::move(acceptor), *core_);
  // The accept is queued now and runs once run() starts the loop on the broker thread.
  listener_->accept();
  if (hub_login_) {
    tcp::acceptor door = open_loopback_listener(*io_, ec);
    if (ec) {
      log_line(LogLevel::error, LogArea::broker,
               "MQTT: the hub's own listener on 127.0.0.1 cannot be opened: %s",
               ec.message().c_str());
      return false;
    }
    // The port the system picked, reported by hub_port().
    hub_port_ = door.local_endpoint(ec).port();
    hub_door_ = std::make_shared<BrokerListener>(*io_, std::move(door), *core_, nullptr, true);
    hub_door_->accept();
  }
  if (tls_acceptor) {
    tls_listener_ = std::make_shared<BrokerListener>(*io_, std::move(*tls_acceptor), *core_,
                                                     tls_context_.get());
    tls_listener_->accept();
    log_line(LogLevel::notice, LogArea::broker, "MQTT over TLS started on 0.0.0.0:%d",
             static_cast<int>(tls_port));
  }
  // Made even when the interval is 0, because stop cancels status_timer_ without checking.
  status_timer_ = std::make_unique<asio::steady_timer>(*io_);
  if (sys_interval_.count() > 0) {
    // The first status goes out at start; arm_status then repeats it every sys_interval_.
    core_->publish_status();
    arm_status();
  }
  log_broker_started(address);
  thread_ = std::thread(&MqttBroker::run, this);
  running_ = true;
  return true;
}

// logins_ is replaced even before start, so the next start begins with the latest table.
void MqttBroker::set_logins(mqtt::LoginTablePtr logins) {
  const std::lock_guard lock(logins_mutex_);
  logins_ = logins;
  if (!running_) return;
  // Posted because the core is touched only on the broker thread. The table itself is shared
  // through the shared_ptr and never changed.
  asio::post(*io_, [this, logins = std::move(logins)]() mutable {
    core_->replace_logins(std::move(logins));
  });
}

// Re-arms itself after each publication. The cancel in stop makes ec non-zero and ends the chain.
void MqttBroker::arm_status() {
  status_timer_->expires_after(sys_interval_);
  status_timer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    core_->publish_status();
    arm_status();
  });
}

void MqttBroker::snapshot(std::function<void(BrokerSnapshot)> done) {
  // done runs at once, on the calling thread, when the broker is not running.
  if (!running_) return done(BrokerSnapshot{});
  asio::post(*io_, [this, done = std::move(done)] { done(core_->snapshot()); });
}

void MqttBroker::totals(std::function<void(bool, BrokerTotals)> done) {
  if (!running_) return done(false, BrokerTotals{});
  asio::post(*io_, [this, done = std::move(done)] { done(true, core_->totals()); });
}

void MqttBroker::publish_own(std::string topic, std::string payload, std::uint8_t qos) {
  // Topics not starting with '$' are dropped silently, so no client topic can be published this
  // way.
  if (!running_ || !mqtt::broker_only_topic(topic)) return;
  auto message = std::make_shared<mqtt::Message>();
  message->topic = std::move(topic);
  message->payload = std::move(payload);
  message->qos = qos;
  asio::post(*io_,
             [this, message = mqtt::MessagePtr(std::move(message))] { core_->route(message); });
}

void MqttBroker::disconnect_client(std::string client_id, std::function<void(bool)> done) {
  if (!running_) return done(false);
  asio::post(*io_, [this, id = std::move(client_id), done = std::move(done)] {
    done(core_->disconnect_client(id));
  });
}

void MqttBroker::client(std::string client_id,
                        std::function<void(std::optional<BrokerClientView>)> done) {
  if (!running_) return done(std::nullopt);
  asio::post(*io_, [this, id = std::move(client_id), done = std::move(done)] {
    done(core_->client_view(id));
  });
}

void MqttBroker::take(WebSocketHandover handover) {
  if (!running_) return;
  asio::post(*io_, [this, handover = std::move(handover)]() mutable {
    core_->accept_websocket(std::move(handover));
  });
}

void MqttBroker::login_session_ended(std::uint64_t login_session) {
  if (!running_) return;
  asio::post(*io_, [this, login_session] { core_->login_session_ended(login_session); });
}

// The listeners are closed on the loop's thread because their acceptors belong to it. Clients
// already connected keep being served while the loop below polls.
void MqttBroker::drain() {
  // No new clients; those connected get the time to acknowledge what they were sent.
  asio::post(*io_, [this] {
    listener_->close();
    if (tls_listener_) tls_listener_->close();
  });
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last_progress = started;
  // size_t(-1) marks "no answer yet". last starts there as well, so the first real count always
  // counts as progress.
  std::size_t last = static_cast<std::size_t>(-1);
  while (Clock::now() - started < std::chrono::milliseconds(kStopDrainMilliseconds)) {
    // Each round has its own cell, shared with the posted handler. An answer that arrives after
    // the one-second wait writes into its old cell, not into a later round's.
    auto left = std::make_shared<std::atomic<std::size_t>>(static_cast<std::size_t>(-1));
    asio::post(*io_, [this, left] { left->store(core_->undelivered()); });
    const auto asked = Clock::now();
    // Polls every 5 ms for at most one second while the loop answers.
    while (left->load() == static_cast<std::size_t>(-1) &&
           Clock::now() - asked < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t now_left = left->load();
    if (now_left == 0) return;
    // A change in the count resets the idle clock. Counts of 12, 8, 8, 8 give up once 8 has stood
    // for more than kStopIdleMilliseconds, and reaching 0 ends at once.
    if (now_left != last) {
      last = now_left;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::milliseconds(kStopIdleMilliseconds)) {
      return;
    }
    // A 20 ms pause between rounds keeps the posts from crowding the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MqttBroker::stop() {
  if (!thread_.joinable()) return;
  drain();
  {
    const std::lock_guard lock(logins_mutex_);
    // running_ is cleared under the same mutex that set_logins holds, so no set_logins can post
    // into a loop that is about to be freed.
    running_ = false;
  }
  io_->stop();
  // io_->stop() makes run() return on the broker thread, and join waits for that.
  thread_.join();
  // Close the listener and every client, let the cancelled operations finish, then free the
  // broker's state before the loop itself goes.
  listener_->close();
  if (tls_listener_) tls_listener_->close();
  if (hub_door_) hub_door_->close();
  status_timer_->cancel();
  // Run on this thread now that the loop's thread is gone, so nothing else touches the core.
  core_->close_all();
  // restart is needed before the stopped loop can run again. poll then runs the handlers of the
  // aborted accepts, cancelled timers and closed sockets, so they drop their references before
  // those objects are freed.
  io_->restart();
  io_->poll();
  // The listeners, timer and core all refer to io_, so they are freed before it.
  listener_.reset();
  tls_listener_.reset();
  hub_door_.reset();
  hub_port_ = 0;
  status_timer_.reset();
  core_.reset();
  io_.reset();
}

void MqttBroker::run() {
  // run() returns only once stop() has stopped the loop: the listener always has work pending.
  io_->run();
}

}  // namespace veltrane
