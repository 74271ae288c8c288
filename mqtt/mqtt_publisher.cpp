// MqttPublisher.
#include "mqtt/mqtt_publisher.h"

MqttPublisher::MqttPublisher() = default;
MqttPublisher::~MqttPublisher() = default;

int MqttPublisher::connect(const MqttConnectParams& p) {
  params = p;
  return 0;
}

int MqttPublisher::publish(const char*, const void*, int) { return connected ? 0 : -1; }

void MqttPublisher::disconnect() {}
