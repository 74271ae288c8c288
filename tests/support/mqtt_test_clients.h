// MQTT helpers for tests: a subscriber on a real client library that records every message with
// its arrival time, and Debian's mosquitto broker on a loopback port with a generated
// configuration, for tests that need a broker that starts, stops or sits behind a relay.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point arrived;
};

// Connects to 127.0.0.1:port with a fresh client id and subscribes to filter at QoS 1.
class MqttTestSubscriber {
 public:
  MqttTestSubscriber(int port, const std::string& filter, const std::string& user_name = "",
                     const std::string& password = "");
  ~MqttTestSubscriber();
  MqttTestSubscriber(const MqttTestSubscriber&) = delete;
  MqttTestSubscriber& operator=(const MqttTestSubscriber&) = delete;

  // Waits until the subscription has been acknowledged.
  bool wait_ready(std::chrono::milliseconds timeout = 20s) const;
  std::vector<ReceivedMessage> messages() const;
  std::size_t count() const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 20s) const;

 private:
  static void on_connected(void* context, MQTTAsync_successData* response);
  static void on_subscribed(void* context, MQTTAsync_successData* response);
  static void on_failed(void* context, MQTTAsync_failureData* response);
  static int on_message(void* context, char* topic, int topic_length, MQTTAsync_message* message);

  void* handle_ = nullptr;
  std::string filter_;
  std::string user_name_;
  std::string password_;
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> messages_;
};

// mosquitto listening on 127.0.0.1:port, anonymous clients allowed.
class MosquittoBroker {
 public:
  explicit MosquittoBroker(int port);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // True once the broker accepts connections.
  bool wait_listening(std::chrono::milliseconds timeout = 20s) const;
  int port() const { return port_; }

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// The real executable with a broker on its MQTT port and its publisher connected to it. Should
// the executable's own broker not listen, mosquitto stands in on that port.
class ServerWithBroker {
 public:
  explicit ServerWithBroker(RunningServer::Options options = {});
  RunningServer& server() { return *server_; }
  // True once the publisher printed its successful connection to the MQTT port.
  bool wait_publisher_connected(std::chrono::milliseconds timeout = 30s);

 private:
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<MosquittoBroker> stand_in_;
};

}  // namespace testing_support
