// The embedded MQTT broker host: its own thread and event loop, started with a handshake that
// waits until the broker listens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class MqttBroker {
 public:
  MqttBroker();
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // When set before start, CONNECT is accepted only with exactly this user name and password.
  void require_credentials(std::string user_name, std::string password);

  // Starts the broker thread and waits until it listens (at most 5000 ms); returns state.
  int start(std::uint16_t port);
  // Ends the loop and joins the thread; harmless when never started.
  void stop();

  std::atomic<int> state{0};
  std::atomic<int> starting{1};

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<std::thread> thread_;
};
