// MqttPublisher: connect, publish, disconnect, and the seven callbacks with their lines.
#include "mqtt/mqtt_publisher.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "mqtt/mqtt_client.h"

namespace {

// The context is the publisher that connect hands to the library as this.
MqttPublisher& publisher_of(void* context) {
  return *static_cast<MqttPublisher*>(context);
}

// Flushed at once so each line shows up even when stdout is a pipe or file.
void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

MqttPublisher::MqttPublisher() : client(std::make_unique<MqttClient>()) {
  // params is zeroed byte by byte before any connect copies the real ones in.
  std::memset(&params, 0, sizeof params);
  client->on_every_connection(&MqttPublisher::on_connected);
}

MqttPublisher::~MqttPublisher() = default;

int MqttPublisher::connect(const MqttConnectParams& new_params) {
  // A second connect must change nothing, not even the copy the library points into.
  if (client->handle != nullptr) return -1;
  params = new_params;
  // Every callback gets this as its context, so the publisher must outlive the client it owns.
  return client->connect(params.server_address, params.client_id, params.user_name, params.password,
                         &MqttPublisher::on_connect_success, &MqttPublisher::on_connect_failure,
                         &MqttPublisher::on_disconnect_success,
                         &MqttPublisher::on_disconnect_failure, &MqttPublisher::on_connection_lost,
                         &MqttPublisher::on_message_arrived, &MqttPublisher::on_delivery_complete,
                         this);
}

int MqttPublisher::publish(const char* topic, const void* payload, int length) {
  return client->publish(topic, payload, length);
}

void MqttPublisher::disconnect() {
  client->disconnect();
}

// Both this and on_connected end in connection_established, which prints once per connection.
void MqttPublisher::on_connect_success(void* context, MQTTAsync_successData*) {
  publisher_of(context).connection_established();
}

void MqttPublisher::on_connected(void* context, char*) {
  publisher_of(context).connection_established();
}

void MqttPublisher::connection_established() {
  // The library may report one connection through both callbacks: print it once.
  if (connected.exchange(1) == 1) return;
  std::printf("Successful connection to %s\n", params.server_address);
  std::fflush(stdout);
}

void MqttPublisher::on_connect_failure(void* context, MQTTAsync_failureData*) {
  MqttPublisher& self = publisher_of(context);
  print_line("Connection failed, Reconnecting\n");
  // Cleared so the next success prints its line again; the retry comes after
  // kReconnectDelayMilliseconds, 3000 ms.
  self.connected = 0;
  self.client->reconnect_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
}

void MqttPublisher::on_connection_lost(void* context, char* cause) {
  MqttPublisher& self = publisher_of(context);
  // The library may give no cause, so null prints as "(null)".
  std::printf("Connection lost cause: %s, Reconnecting\n", cause != nullptr ? cause : "(null)");
  std::fflush(stdout);
  self.connected = 0;
  self.client->reconnect_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
}

int MqttPublisher::on_message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
  // %.*s bounds the print by payloadlen, since the payload need not end in a zero byte.
  std::printf("Message arrived topic: %s message: %.*s\n", topic, message->payloadlen,
              static_cast<const char*>(message->payload));
  std::fflush(stdout);
  // The callback owns the message and topic and must free both; returning 1 tells the library the
  // message was handled.
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void MqttPublisher::on_delivery_complete(void*, MQTTAsync_token token) {
  // The token is the one the library returned when the message was queued.
  std::printf("Message with token value %d delivery confirmed\n", token);
  std::fflush(stdout);
}

// Either disconnect outcome leaves the publisher marked not connected.
void MqttPublisher::on_disconnect_success(void* context, MQTTAsync_successData*) {
  print_line("Successful disconnection\n");
  publisher_of(context).connected = 0;
}

void MqttPublisher::on_disconnect_failure(void* context, MQTTAsync_failureData*) {
  print_line("Disconnect failed\n");
  publisher_of(context).connected = 0;
}
