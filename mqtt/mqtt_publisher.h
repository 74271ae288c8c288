// MqttPublisher: the process's own MQTT client, which republishes stream events to the broker.
// It keeps the connection parameters, owns one MqttClient, supplies the library's callbacks,
// keeps the connected flag and reconnects kReconnectDelayMilliseconds after a failed or lost
// connection. It never subscribes.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <memory>

#include "mqtt/mqtt_connect_params.h"

class MqttClient;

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

  MqttConnectParams params{};
  std::unique_ptr<MqttClient> client;
  std::atomic<int> connected{0};

 private:
  // Marks the publisher connected and prints the connection line, once per connection.
  void connection_established();
};
