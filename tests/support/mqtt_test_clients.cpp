// MqttTestSubscriber on the asynchronous client library.
#include "tests/support/mqtt_test_clients.h"

#include <MQTTAsync.h>
#include <unistd.h>

namespace testing_support {

namespace {
// Together with the process id, this counter keeps client ids distinct between subscribers in one
// process and between test processes sharing a broker.
std::atomic<int> subscriber_count{0};
}

MqttTestSubscriber::MqttTestSubscriber(int port, const std::string& filter, int qos,
                                       const std::string& user_name, const std::string& password)
    : filter_(filter), qos_(qos), user_name_(user_name), password_(password) {
  const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
  const std::string client_id =
      "test-subscriber-" + std::to_string(getpid()) + "-" + std::to_string(++subscriber_count);
  MQTTAsync handle = nullptr;
  // On failure handle_ stays null, so the destructor does nothing and wait_ready times out.
  if (MQTTAsync_create(&handle, address.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                       nullptr) != MQTTASYNC_SUCCESS) {
    return;
  }
  handle_ = handle;
  // this is the callback context, and the callbacks run on the library's threads. That is why
  // ready_ is atomic and messages_ is guarded by mutex_.
  MQTTAsync_setCallbacks(handle, this, nullptr, &MqttTestSubscriber::on_message, nullptr);
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.cleansession = 1;
  options.keepAliveInterval = 60;
  options.onSuccess = &MqttTestSubscriber::on_connected;
  options.onFailure = &MqttTestSubscriber::on_failed;
  options.context = this;
  // The pointers refer to members, so they stay valid for as long as the subscriber lives.
  if (!user_name_.empty()) {
    options.username = user_name_.c_str();
    options.password = password_.c_str();
  }
  // The result is not checked. A failed connection goes to on_failed, which ignores it, so the
  // only sign of failure is wait_ready timing out.
  MQTTAsync_connect(handle, &options);
}

MqttTestSubscriber::~MqttTestSubscriber() {
  if (handle_ == nullptr) return;
  MQTTAsync handle = handle_;
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = 100;
  MQTTAsync_disconnect(handle, &options);
  // The short pause gives the asynchronous disconnect time to go out before destroy frees the
  // handle.
  std::this_thread::sleep_for(50ms);
  MQTTAsync_destroy(&handle);
}

void MqttTestSubscriber::on_connected(void* context, MQTTAsync_successData*) {
  auto* self = static_cast<MqttTestSubscriber*>(context);
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &MqttTestSubscriber::on_subscribed;
  response.onFailure = &MqttTestSubscriber::on_failed;
  response.context = self;
  // The subscription is sent only from the connect callback, so it always follows a successful
  // connection; its acknowledgement sets ready_.
  MQTTAsync_subscribe(self->handle_, self->filter_.c_str(), self->qos_, &response);
}

void MqttTestSubscriber::on_subscribed(void* context, MQTTAsync_successData*) {
  static_cast<MqttTestSubscriber*>(context)->ready_ = true;
}

void MqttTestSubscriber::on_failed(void*, MQTTAsync_failureData*) {}

int MqttTestSubscriber::on_message(void* context, char* topic, int topic_length,
                                   MQTTAsync_message* message) {
  auto* self = static_cast<MqttTestSubscriber*>(context);
  ReceivedMessage received;
  received.arrived = std::chrono::steady_clock::now();
  // A length of 0 means the library passed a NUL-terminated topic.
  received.topic = topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length))
                                    : std::string(topic);
  received.payload.assign(static_cast<const char*>(message->payload),
                          static_cast<std::size_t>(message->payloadlen));
  {
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(received));
  }
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  // Returning 1 tells the library the message was handled. The message and topic belong to this
  // callback, so it frees them.
  return 1;
}

bool MqttTestSubscriber::wait_ready(std::chrono::milliseconds timeout) const {
  return wait_until([&] { return ready_.load(); }, timeout);
}

std::vector<ReceivedMessage> MqttTestSubscriber::messages() const {
  std::lock_guard lock(mutex_);
  // The copy is taken under the lock, so callers get a snapshot that later messages do not change.
  return messages_;
}

std::size_t MqttTestSubscriber::count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool MqttTestSubscriber::wait_for_count(std::size_t wanted,
                                        std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count() >= wanted; }, timeout);
}

bool wait_publisher_connected(RunningServer& server, std::chrono::milliseconds timeout) {
  // The trailing newline makes the match exact, so port 1883 does not also match a line for 18830.
  const std::string line =
      "Successful connection to 127.0.0.1:" + std::to_string(server.mqtt_port()) + "\n";
  return server.process().wait_for_output(line, timeout);
}

}  // namespace testing_support
