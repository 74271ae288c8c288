// The embedded MQTT broker host: its own thread running its own Asio event loop. The listener is
// opened on the caller's thread, so a port that is taken fails start at once. The broker shares
// no memory with the web server or the publisher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <utility>
#include <boost/asio/io_context.hpp>

namespace veltrane {

class Settings;

namespace mqtt {
struct Credentials;
class BrokerCore;
}  // namespace mqtt

class BrokerListener;

// Owned by ClusterApp: start and stop run on the main thread; everything inside runs on the
// broker thread. The two meet only through the loop's own thread-safe stop() and join.
class MqttBroker {
 public:
  MqttBroker();
  ~MqttBroker();  // stops
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // When set before start, CONNECT is accepted only with exactly this user name and password.
  void require_credentials(std::string user_name, std::string password);
  // When set before start, the broker's bounds are read from these settings at start (the
  // defaults otherwise); the settings must outlive start.
  void use_settings(const Settings& settings) { settings_ = &settings; }

  // Opens the listener on 0.0.0.0:port on the calling thread ("MQTT mg_bind(0.0.0.0:<port>)
  // failed" and false when it cannot, at once), then starts the broker thread; true when it
  // runs. True at once when already running.
  bool start(std::uint16_t port);
  // Ends the loop, closes every client and joins the thread; harmless when never started.
  void stop();

 private:
  void run();

  std::uint16_t port_ = 0;
  const Settings* settings_ = nullptr;
  std::unique_ptr<mqtt::Credentials> credentials_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<mqtt::BrokerCore> core_;
  std::shared_ptr<BrokerListener> listener_;
  std::thread thread_;
};

}  // namespace veltrane
