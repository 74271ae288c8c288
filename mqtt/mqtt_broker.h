// The embedded MQTT broker host: its own thread running its own Asio event loop, started with a
// handshake that waits until the broker listens. The broker shares no memory with the web server
// or the publisher; start and stop meet its thread only through the atomic flags and the loop's
// own thread-safe stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <utility>
#include <boost/asio/io_context.hpp>

namespace mqtt {
struct Credentials;
}

class MqttBroker {
 public:
  static constexpr int kBrokerStartWaitMilliseconds = 5000;
  static constexpr int kBrokerStartStepMilliseconds = 10;

  MqttBroker();
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // When set before start, CONNECT is accepted only with exactly this user name and password.
  void require_credentials(std::string user_name, std::string password);

  // Starts the broker thread and waits until it listens (at most 5000 ms); returns state: 1
  // when the broker runs, 0 when it does not.
  int start(std::uint16_t port);
  // Ends the loop and joins the thread; harmless when never started.
  void stop();

  std::atomic<int> state{0};     // 1 while the broker thread listens and runs its loop
  std::atomic<int> starting{1};  // 1 while a start waits for the thread

 private:
  void run();

  std::uint16_t port_ = 0;
  std::unique_ptr<mqtt::Credentials> credentials_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> stop_requested_{false};
};

// Returns when flag no longer reads 1 or when total_ms have been slept, in steps of at most 10 ms.
void wait_while_flag(const std::atomic<int>& flag, int total_ms);
