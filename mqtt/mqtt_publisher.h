// The process's own MQTT client that republishes stream events to the broker.
#pragma once

#include <atomic>
#include <memory>

#include "mqtt/mqtt_connect_params.h"

class MqttPublisher {
 public:
  MqttPublisher();
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  int connect(const MqttConnectParams& params);
  int publish(const char* topic, const void* payload, int length);
  void disconnect();

  MqttConnectParams params{};
  std::atomic<int> connected{0};
};
