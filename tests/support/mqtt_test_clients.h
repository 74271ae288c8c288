// MQTT helpers for tests: a subscriber on a real client library that records every message with
// its arrival time, and a wait for the server's publisher to be connected.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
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

// Connects to 127.0.0.1:port with a fresh client id and subscribes to filter. QoS 0 by default:
// the broker then forwards as fast as the subscriber reads, without a per-client window or queue
// bound that a burst of thousands of QoS 1 messages would overrun.
class MqttTestSubscriber {
 public:
  MqttTestSubscriber(int port, const std::string& filter, int qos = 0,
                     const std::string& user_name = "", const std::string& password = "");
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
  int qos_;
  std::string user_name_;
  std::string password_;
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> messages_;
};

// Waits until the server's publisher printed its successful connection to the server's own
// MQTT port.
bool wait_publisher_connected(RunningServer& server, std::chrono::milliseconds timeout = 30s);

}  // namespace testing_support
