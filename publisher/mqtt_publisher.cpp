// MqttPublisher: connect, publish, disconnect, and the seven callbacks with their lines.
#include "publisher/mqtt_publisher.h"
#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "publisher/mqtt_client.h"

namespace veltrane {

namespace {

MqttPublisher& publisher_of(void* context) {
  return *static_cast<MqttPublisher*>(context);
}

}  // namespace

MqttPublisher::MqttPublisher() : client_(std::make_unique<MqttClient>()) {
  std::memset(&params_, 0, sizeof params_);
  client_->on_every_connection(&MqttPublisher::on_connected);
}

MqttPublisher::~MqttPublisher() = default;

int MqttPublisher::connect(const MqttConnectParams& new_params) {
  // A second connect must change nothing, not even the copy the library points into.
  if (client_->has_handle()) return -1;
  params_ = new_params;
  return client_->connect(params_.server_address, params_.client_id, params_.user_name,
                          params_.password, &MqttPublisher::on_connect_success,
                          &MqttPublisher::on_connect_failure, &MqttPublisher::on_disconnect_success,
                          &MqttPublisher::on_disconnect_failure, &MqttPublisher::on_connection_lost,
                          &MqttPublisher::on_message_arrived, &MqttPublisher::on_delivery_complete,
                          this);
}

int MqttPublisher::publish(const char* topic, const void* payload, int length) {
  return client_->publish(topic, payload, length);
}

MqttPublisher::Stats MqttPublisher::stats() {
  const MqttClient::Depths depths = client_->depths();
  return {connected(), depths.queued, depths.outbox, depths.dropped, reconnects_.load()};
}

void MqttPublisher::disconnect() {
  client_->disconnect();
}

void MqttPublisher::on_connect_success(void* context, MQTTAsync_successData*) {
  publisher_of(context).connection_established();
}

void MqttPublisher::on_connected(void* context, char*) {
  publisher_of(context).connection_established();
}

void MqttPublisher::connection_established() {
  // The library may report one connection through both callbacks: print it once.
  if (connected_.exchange(1) == 1) return;
  log_line("Successful connection to %s", params_.server_address);
}

void MqttPublisher::on_connect_failure(void* context, MQTTAsync_failureData*) {
  MqttPublisher& self = publisher_of(context);
  log_line("Connection failed, Reconnecting");
  self.connected_ = 0;
  ++self.reconnects_;
  self.client_->reconnect_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
}

void MqttPublisher::on_connection_lost(void* context, char* cause) {
  MqttPublisher& self = publisher_of(context);
  log_line("Connection lost cause: %s, Reconnecting", cause != nullptr ? cause : "(null)");
  self.connected_ = 0;
  ++self.reconnects_;
  self.client_->reconnect_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
}

int MqttPublisher::on_message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
  log_line("Message arrived topic: %s message: %.*s", topic, message->payloadlen,
           static_cast<const char*>(message->payload));
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void MqttPublisher::on_delivery_complete(void*, MQTTAsync_token token) {
  log_line("Message with token value %d delivery confirmed", token);
}

void MqttPublisher::on_disconnect_success(void* context, MQTTAsync_successData*) {
  log_line("Successful disconnection");
  publisher_of(context).connected_ = 0;
}

void MqttPublisher::on_disconnect_failure(void* context, MQTTAsync_failureData*) {
  log_line("Disconnect failed");
  publisher_of(context).connected_ = 0;
}

bool MqttPublisher::library_holds_nothing() {
  return client_->library_holds_nothing();
}

}  // namespace veltrane
