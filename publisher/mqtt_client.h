// MqttClient: one client handle of the MQTT library (the asynchronous client) with its connect
// options, the disconnect callbacks and the publish mutex. It knows nothing of the application:
// the publisher supplies the callbacks and the context they receive.
//
// Events are never lost between connections: the handle is created with offline buffering, so
// a publish while disconnected is queued (up to kMaxBufferedEvents, the oldest dropped first),
// and the outbox queues again what a lost connection interrupted in flight.
//
// publish only hands the event to the client's publishing thread (see EventHandoff), which
// calls the library under the publish mutex; the caller never waits for the library's lock.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "publisher/event_handoff.h"
#include "publisher/mqtt_outbox.h"
#include "publisher/reconnect_timer.h"

namespace veltrane {

// Owned by MqttPublisher. connect and disconnect run on the owner's thread; publish on the web
// thread; the rest on the publishing thread, the reconnect timer's thread and the library's
// threads, under the mutexes below.
class MqttClient {
 public:
  static constexpr int kMaxBufferedEvents = 10000;

  MqttClient();
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Creates the handle, sets the callbacks and starts connecting. 0 when the connect request was
  // accepted; -1 when a handle already exists; otherwise the library's code of the failed step.
  int connect(const char* server_address, const char* client_id, const char* user_name,
              const char* password, MQTTAsync_onSuccess* on_connect_success,
              MQTTAsync_onFailure* on_connect_failure, MQTTAsync_onSuccess* on_disconnect_success,
              MQTTAsync_onFailure* on_disconnect_failure,
              MQTTAsync_connectionLost* on_connection_lost,
              MQTTAsync_messageArrived* on_message_arrived,
              MQTTAsync_deliveryComplete* on_delivery_complete, void* context);
  // Also told of every connection the library makes: after a lost connection the library does
  // not always call the connect options' onSuccess again, but it always calls this.
  void on_every_connection(MQTTAsync_connected* callback) { on_connected_ = callback; }
  // Connects again with the same options; -1 without a handle or while stopping.
  int reconnect();
  // Calls reconnect after the delay, on the client's own timer thread.
  void reconnect_after(std::chrono::milliseconds delay);
  // Queues one message at QoS 1 without retain for the publishing thread: 0, or -1 without a
  // handle. The library's refusals are printed there.
  int publish(const char* topic, const void* payload, int length);
  // Asks the library to disconnect and destroys the handle without waiting.
  void disconnect();

  // True once connect created a handle, until disconnect.
  bool has_handle() const { return handle_ != nullptr; }
  // True when the library has nothing queued and nothing sent without its acknowledgement.
  bool library_holds_nothing();
  // Read-only depths for the console, from any thread.
  struct Depths {
    std::size_t queued = 0;   // waiting for the publishing thread
    std::size_t outbox = 0;   // handed to the library, not yet acknowledged
    std::size_t dropped = 0;  // dropped because the publishing thread fell a capacity behind
  };
  Depths depths() { return {handoff_.waiting(), outbox_.size(), handoff_.dropped()}; }

 private:
  MQTTAsync handle_ = nullptr;
  MQTTAsync_connectOptions connect_options_;
  MQTTAsync_onSuccess* on_disconnect_success_ = nullptr;
  MQTTAsync_onFailure* on_disconnect_failure_ = nullptr;
  void* disconnect_context_ = nullptr;
  std::mutex publish_mutex_;
  std::atomic<int> stopping_{0};
  MQTTAsync_connected* on_connected_ = nullptr;
  // Queues again the outbox events that the library no longer holds.
  void requeue_unheld_events();
  // Hands one event to the library and records it in the outbox.
  int send_event(MqttOutbox::Event event);
  // The publishing thread's part: the batch to the library, in order.
  void send_batch(EventHandoff::Batch& batch);
  static void print_buffer_full();
  static void on_publish_success(void* context, MQTTAsync_successData* response);
  static void on_publish_failure(void* context, MQTTAsync_failureData* response);

  // Held around reconnect's check of stopping and its connect, and around disconnect's setting
  // of stopping and its destroy, so that a reconnect never touches a destroyed handle.
  std::mutex connection_mutex_;
  MqttOutbox outbox_{kMaxBufferedEvents};
  ReconnectTimer reconnect_timer_;
  // Last, so that its thread ends before anything it uses goes away.
  EventHandoff handoff_{kMaxBufferedEvents,
                        [this](EventHandoff::Batch& batch) { send_batch(batch); }};
};

}  // namespace veltrane
