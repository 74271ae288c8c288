// MqttClient: the library calls of the publisher, each failure printed with its step's line and
// passed on unchanged.
#include "publisher/mqtt_client.h"
#include "common/log.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>

namespace veltrane {

MqttClient::MqttClient()
    : connect_options_(MQTTAsync_connectOptions_initializer),
      reconnect_timer_([this] { reconnect(); }) {}

MqttClient::~MqttClient() {
  // The owner disconnects first; a handle left behind must still not call into a freed object.
  if (handle_ != nullptr) disconnect();
  reconnect_timer_.stop();
}

int MqttClient::connect(const char* server_address, const char* client_id, const char* user_name,
                        const char* password, MQTTAsync_onSuccess* on_connect_success,
                        MQTTAsync_onFailure* on_connect_failure,
                        MQTTAsync_onSuccess* on_disconnect_success_callback,
                        MQTTAsync_onFailure* on_disconnect_failure_callback,
                        MQTTAsync_connectionLost* on_connection_lost,
                        MQTTAsync_messageArrived* on_message_arrived,
                        MQTTAsync_deliveryComplete* on_delivery_complete, void* context) {
  if (handle_ != nullptr) return -1;
  connect_options_.password = password;
  connect_options_.onSuccess = on_connect_success;
  connect_options_.username = user_name;
  connect_options_.onFailure = on_connect_failure;
  connect_options_.keepAliveInterval = 30;
  connect_options_.cleansession = 1;
  connect_options_.context = context;
  stopping_ = 0;

  // Offline buffering: publishing queues while disconnected, also before the first connection,
  // and a full queue drops its oldest message.
  MQTTAsync_createOptions create_options = MQTTAsync_createOptions_initializer;
  create_options.sendWhileDisconnected = 1;
  create_options.maxBufferedMessages = kMaxBufferedEvents;
  create_options.allowDisconnectedSendAtAnyTime = 1;
  create_options.deleteOldestMessages = 1;
  int rc = MQTTAsync_createWithOptions(&handle_, server_address, client_id,
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create_options);
  if (rc != MQTTASYNC_SUCCESS) {
    handle_ = nullptr;
    log_line("Failed to create client, return code %d", rc);
    return rc;
  }
  on_disconnect_success_ = on_disconnect_success_callback;
  on_disconnect_failure_ = on_disconnect_failure_callback;
  disconnect_context_ = context;
  reconnect_timer_.start();
  handoff_.start();

  rc = MQTTAsync_setCallbacks(handle_, context, on_connection_lost, on_message_arrived,
                              on_delivery_complete);
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to set callbacks, return code %d", rc);
    return rc;
  }
  if (on_connected_ != nullptr) MQTTAsync_setConnected(handle_, context, on_connected_);
  rc = MQTTAsync_connect(handle_, &connect_options_);
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to connect, return code %d", rc);
  }
  return rc;
}

int MqttClient::reconnect() {
  std::lock_guard lock(connection_mutex_);
  if (handle_ == nullptr || stopping_) return -1;
  requeue_unheld_events();
  const int rc = MQTTAsync_connect(handle_, &connect_options_);
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to connect, return code %d", rc);
  }
  return rc;
}

void MqttClient::requeue_unheld_events() {
  // Asked on the timer thread, while no connection is up: the library's lock is free here, and
  // everything it still holds is queued, so an outbox event it does not hold was lost.
  MQTTAsync_token* tokens = nullptr;
  if (MQTTAsync_getPendingTokens(handle_, &tokens) != MQTTASYNC_SUCCESS) return;
  std::unordered_set<int> held;
  for (MQTTAsync_token* token = tokens; token != nullptr && *token != -1; ++token) {
    held.insert(*token);
  }
  MQTTAsync_free(tokens);
  for (auto& event : outbox_.take_unheld(held)) send_event(std::move(event));
}

void MqttClient::reconnect_after(std::chrono::milliseconds delay) {
  if (!stopping_) reconnect_timer_.schedule(delay);
}

int MqttClient::publish(const char* topic, const void* payload, int length) {
  const auto pushed = handoff_.push(
      topic, std::string_view(static_cast<const char*>(payload), static_cast<std::size_t>(length)));
  if (!pushed.accepted) return -1;  // no handle: never connected, or disconnected
  if (pushed.overflow_started) print_buffer_full();
  return 0;
}

void MqttClient::send_batch(EventHandoff::Batch& batch) {
  std::lock_guard lock(publish_mutex_);
  if (handle_ == nullptr) return;
  for (auto& event : batch) send_event(std::move(event));
}

int MqttClient::send_event(MqttOutbox::Event event) {
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &MqttClient::on_publish_success;
  response.onFailure = &MqttClient::on_publish_failure;
  response.context = this;
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = event.payload.data();
  message.payloadlen = static_cast<int>(event.payload.size());
  message.qos = 1;
  message.retained = 0;
  const int rc = MQTTAsync_sendMessage(handle_, event.topic.c_str(), &message, &response);
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to publish message, return code %d", rc);
    return rc;
  }
  auto added = outbox_.add(response.token, std::move(event));
  if (added.overflow_started) print_buffer_full();
  if (!stopping_) {
    for (auto& lost : added.send_again) send_event(std::move(lost));
  }
  return rc;
}

void MqttClient::on_publish_success(void* context, MQTTAsync_successData* response) {
  if (response != nullptr) static_cast<MqttClient*>(context)->outbox_.settle(response->token);
}

void MqttClient::on_publish_failure(void* context, MQTTAsync_failureData* response) {
  if (response == nullptr) return;
  auto* self = static_cast<MqttClient*>(context);
  // With a clean session the library gives up what was in flight when the connection was
  // lost; queued again, it goes out after the reconnect.
  if (response->code != MQTTASYNC_OPERATION_INCOMPLETE || self->stopping_) {
    self->outbox_.settle(response->token);
    return;
  }
  if (auto event = self->outbox_.interrupt(response->token)) {
    self->send_event(std::move(*event));
  }
}

void MqttClient::print_buffer_full() {
  log_line("Publish buffer full (%d events), dropping the oldest", kMaxBufferedEvents);
}

void MqttClient::disconnect() {
  // What the web thread handed over still goes to the library, which then gives it up with
  // everything it holds.
  handoff_.stop();
  {
    std::lock_guard lock(connection_mutex_);
    stopping_ = 1;
    if (handle_ != nullptr) {
      MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
      options.timeout = 0;
      options.onSuccess = on_disconnect_success_;
      options.onFailure = on_disconnect_failure_;
      options.context = disconnect_context_;
      const int rc = MQTTAsync_disconnect(handle_, &options);
      if (rc != MQTTASYNC_SUCCESS) {
        log_line("Failed to disconnect, return code %d", rc);
      }
      MQTTAsync_destroy(&handle_);
      outbox_.clear();
    }
    on_disconnect_success_ = nullptr;
    on_disconnect_failure_ = nullptr;
    disconnect_context_ = nullptr;
    handle_ = nullptr;
  }
  reconnect_timer_.stop();
}

bool MqttClient::library_holds_nothing() {
  std::lock_guard lock(connection_mutex_);
  if (handle_ == nullptr) return true;
  MQTTAsync_token* tokens = nullptr;
  if (MQTTAsync_getPendingTokens(handle_, &tokens) != MQTTASYNC_SUCCESS) return false;
  const bool none = tokens == nullptr || tokens[0] == -1;
  MQTTAsync_free(tokens);
  return none;
}

}  // namespace veltrane
