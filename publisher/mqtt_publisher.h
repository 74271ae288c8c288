// MqttPublisher: the process's own MQTT client, which republishes stream events to the broker.
// It keeps the connection parameters, owns one MqttClient, supplies the library's callbacks,
// keeps the connected flag and reconnects kReconnectDelayMilliseconds after a failed or lost
// connection. It never subscribes.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "publisher/mqtt_connect_params.h"

namespace veltrane {

class MqttClient;

// Owned by ClusterApp; connect and disconnect run on the main thread, publish on the web thread,
// the callbacks on the library's threads (they touch only connected_ and the client).
class MqttPublisher {
 public:
  static constexpr int kReconnectDelayMilliseconds = 3000;

  MqttPublisher();
  ~MqttPublisher();  // does not disconnect: the owner calls disconnect first
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Copies params and starts connecting; 0 when the connect request was accepted (the
  // connection follows later), -1 when a client handle already exists, else the library's code.
  int connect(const MqttConnectParams& params);
  // Queues the message at QoS 1, also while the connection is down (it goes out once the
  // connection is back); -1 when there is no client handle, else the library's code.
  int publish(const char* topic, const void* payload, int length);
  // Disconnects and destroys the client handle.
  void disconnect();

  // The library's callbacks; context is the publisher.
  static void on_connect_success(void* context, MQTTAsync_successData* response);
  // The library's connected callback, for reconnections that skip on_connect_success.
  static void on_connected(void* context, char* cause);
  static void on_connect_failure(void* context, MQTTAsync_failureData* response);
  static void on_connection_lost(void* context, char* cause);
  static int on_message_arrived(void* context, char* topic, int topic_length,
                                MQTTAsync_message* message);
  static void on_delivery_complete(void* context, MQTTAsync_token token);
  static void on_disconnect_success(void* context, MQTTAsync_successData* response);
  static void on_disconnect_failure(void* context, MQTTAsync_failureData* response);

  // The parameters of the last accepted connect.
  const MqttConnectParams& params() const { return params_; }
  // True while a connection to the broker is up.
  bool connected() const { return connected_.load() == 1; }
  // True when every event handed to the library so far has been acknowledged.
  bool library_holds_nothing();

  // What the console shows; any thread.
  struct Stats {
    bool connected = false;
    std::size_t queued = 0;
    std::size_t outbox = 0;
    std::size_t dropped = 0;
    std::uint64_t reconnects = 0;  // reconnections scheduled after a failed or lost connection
  };
  Stats stats();

 private:
  MqttConnectParams params_{};
  std::unique_ptr<MqttClient> client_;
  std::atomic<int> connected_{0};
  std::atomic<std::uint64_t> reconnects_{0};

  // Marks the publisher connected and prints the connection line, once per connection.
  void connection_established();
};

}  // namespace veltrane
