// MqttBroker host.
#include "mqtt/mqtt_broker.h"

MqttBroker::MqttBroker() = default;
MqttBroker::~MqttBroker() = default;

void MqttBroker::require_credentials(std::string, std::string) {}

int MqttBroker::start(std::uint16_t port) {
  port_ = port;
  state = 1;
  return state;
}

void MqttBroker::stop() { state = 0; }
