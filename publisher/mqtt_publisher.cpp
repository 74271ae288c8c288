// MqttPublisher: the publishing thread's event loop around the MQTT library's client handle,
// with the lines it prints.
#include "publisher/mqtt_publisher.h"
#include "common/log.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

namespace veltrane {

MqttPublisher::MqttPublisher()
    : connect_options_(MQTTAsync_connectOptions_initializer),
      ssl_options_(MQTTAsync_SSLOptions_initializer) {
  std::memset(&params_, 0, sizeof params_);
}

MqttPublisher::~MqttPublisher() {
  disconnect();
}

int MqttPublisher::connect(const MqttConnectParams& new_params, const PublisherTarget& target) {
  // A second connect must change nothing, not even the copies the library points into.
  if (handle_ != nullptr || thread_.joinable()) return -1;
  params_ = new_params;
  target_ = target;
  connect_options_ = MQTTAsync_connectOptions_initializer;
  connect_options_.username = params_.user_name[0] != '\0' ? params_.user_name : nullptr;
  connect_options_.password = params_.password[0] != '\0' ? params_.password : nullptr;
  connect_options_.keepAliveInterval = 30;
  // A persistent session keeps what the broker had not acknowledged across a lost connection
  // and a move to another broker of the cluster; the outbox sends it again either way.
  connect_options_.cleansession = target_.persistent_session ? 0 : 1;
  server_uris_.clear();
  bool tls = false;
  for (auto& server : target_.servers) {
    server_uris_.push_back(server.data());
    tls = tls || server.rfind("ssl://", 0) == 0;
  }
  if (server_uris_.size() > 1) {
    // Each connect tries them in order until one answers.
    connect_options_.serverURIs = server_uris_.data();
    connect_options_.serverURIcount = static_cast<int>(server_uris_.size());
  }
  if (tls) {
    ssl_options_ = MQTTAsync_SSLOptions_initializer;
    ssl_options_.trustStore = target_.ca_file.empty() ? nullptr : target_.ca_file.c_str();
    ssl_options_.enableServerCertAuth = 1;
    ssl_options_.verify = 1;  // the certificate must name the host connected to
    ssl_options_.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    connect_options_.ssl = &ssl_options_;
  }
  const char* first_server =
      target_.servers.empty() ? params_.server_address : target_.servers.front().c_str();
  connect_options_.onSuccess = &MqttPublisher::connect_succeeded;
  connect_options_.onFailure = &MqttPublisher::connect_failed;
  connect_options_.context = this;

  // No offline buffering in the library: while the connection is down, events wait in queue_.
  int rc = MQTTAsync_create(&handle_, first_server, params_.client_id, MQTTCLIENT_PERSISTENCE_NONE,
                            nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    handle_ = nullptr;
    log_line("Failed to create client, return code %d", rc);
    return rc;
  }
  rc = MQTTAsync_setCallbacks(handle_, this, &MqttPublisher::connection_lost,
                              &MqttPublisher::message_arrived, &MqttPublisher::delivery_complete);
  if (rc == MQTTASYNC_SUCCESS) {
    // The library does not always call the connect options' onSuccess after a reconnection,
    // but it always calls this.
    rc = MQTTAsync_setConnected(handle_, this, &MqttPublisher::connected_again);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to set callbacks, return code %d", rc);
    MQTTAsync_destroy(&handle_);
    handle_ = nullptr;
    return rc;
  }

  connected_ = false;
  stopping_ = false;
  finishing_ = false;
  outbox_.clear();
  queue_.open();
  loop_.restart();
  work_.emplace(loop_.get_executor());
  // Callbacks of this connect wait in the loop's queue until the thread runs.
  rc = MQTTAsync_connect(handle_, &connect_options_);
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to connect, return code %d", rc);
    boost::asio::post(loop_, [this] { schedule_reconnect(); });
  }
  thread_ = std::thread([this] { loop_.run(); });
  return rc;
}

int MqttPublisher::publish(const char* topic, const void* payload, int length) {
  const auto pushed = queue_.push(
      topic, std::string_view(static_cast<const char*>(payload), static_cast<std::size_t>(length)));
  if (!pushed.accepted) return -1;  // no handle: never connected, or disconnected
  if (pushed.overflow_started) {
    log_line("Publish buffer full (%d events), dropping the oldest", kMaxBufferedEvents);
  }
  if (pushed.wake) boost::asio::post(loop_, [this] { pump(); });
  return 0;
}

void MqttPublisher::disconnect() {
  queue_.close();
  if (!thread_.joinable()) return;
  boost::asio::post(loop_, [this] { begin_stop(); });
  thread_.join();
  work_.reset();
  queue_.clear();
}

bool MqttPublisher::holds_nothing() {
  if (!thread_.joinable()) return queue_.size() == 0;
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  boost::asio::post(loop_, [this, answer] { answer->set_value(outbox_.empty()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return result.get() && queue_.size() == 0;
}

MqttPublisher::Stats MqttPublisher::stats() {
  return {connected(), queue_.size(), outbox_depth_.load(), queue_.dropped(), reconnects_.load()};
}

void MqttPublisher::pump() {
  if (!connected_ || finishing_ || handle_ == nullptr) return;
  if (const std::size_t room = outbox_.room(); room > 0) {
    std::deque<EventHandoff::Event> taken;
    queue_.take(room, taken);
    for (auto& event : taken) outbox_.add(std::move(event));
  }
  while (auto pending = outbox_.next()) {
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = &MqttPublisher::publish_succeeded;
    response.onFailure = &MqttPublisher::publish_failed;
    response.context = this;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = pending->event.payload.data();
    message.payloadlen = static_cast<int>(pending->event.payload.size());
    message.qos = 1;
    message.retained = 0;
    // The library copies topic and payload.
    const int rc =
        MQTTAsync_sendMessage(handle_, pending->event.topic.c_str(), &message, &response);
    if (rc == MQTTASYNC_SUCCESS) {
      outbox_.sent(response.token, std::move(*pending));
    } else if (rc == MQTTASYNC_DISCONNECTED) {
      // The connection went before its loss reached this thread: it waits for the next one.
      outbox_.unsent(std::move(*pending));
      break;
    } else {
      log_line("Failed to publish message, return code %d", rc);
    }
  }
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
}

void MqttPublisher::on_connected() {
  // The library may report one connection through both of its callbacks: print it once.
  if (connected_ || finishing_) return;
  connected_ = true;
  connected_flag_ = true;
  // Of a list, the library does not say reliably which broker answered.
  if (target_.servers.size() > 1) {
    std::string list;
    for (const auto& name : target_.servers) list += (list.empty() ? "" : ", ") + name;
    log_line("Successful connection to one of %s", list.c_str());
  } else {
    log_line("Successful connection to %s", params_.server_address);
  }
  pump();
}

void MqttPublisher::on_connect_failed() {
  if (stopping_) return;
  connected_ = false;
  connected_flag_ = false;
  log_line("Connection failed, Reconnecting");
  schedule_reconnect();
}

void MqttPublisher::on_lost(const std::optional<std::string>& cause) {
  connected_ = false;
  connected_flag_ = false;
  // With a clean session the library gives up what was in flight; it goes out again, first.
  outbox_.interrupt_all();
  if (stopping_) {
    finish_stop();
    return;
  }
  log_line("Connection lost cause: %s, Reconnecting", cause ? cause->c_str() : "(null)");
  schedule_reconnect();
}

void MqttPublisher::on_acknowledged(int token) {
  outbox_.settle(token);
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
  pump();
  if (stopping_ && outbox_.empty() && queue_.size() == 0) finish_stop();
}

void MqttPublisher::on_failed(int token) {
  // Token 0 is the library's "a write failed, token unknown": the loss of the connection
  // follows and brings everything in flight back.
  if (outbox_.interrupt(token)) pump();
}

void MqttPublisher::schedule_reconnect() {
  ++reconnects_;
  reconnect_timer_.expires_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
  reconnect_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopping_ || handle_ == nullptr) return;
    const int rc = MQTTAsync_connect(handle_, &connect_options_);
    if (rc != MQTTASYNC_SUCCESS) {
      log_line("Failed to connect, return code %d", rc);
      schedule_reconnect();
    }
  });
}

void MqttPublisher::begin_stop() {
  stopping_ = true;
  reconnect_timer_.cancel();
  // Without a connection nothing more can reach the broker.
  if (!connected_) {
    finish_stop();
    return;
  }
  pump();
  if (outbox_.empty() && queue_.size() == 0) {
    finish_stop();
    return;
  }
  stop_timer_.expires_after(std::chrono::milliseconds(kStopFlushMilliseconds));
  stop_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) finish_stop();
  });
}

void MqttPublisher::finish_stop() {
  if (finishing_) return;
  finishing_ = true;
  reconnect_timer_.cancel();
  if (connected_ && handle_ != nullptr) {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 1000;
    options.onSuccess = &MqttPublisher::disconnect_done;
    options.onFailure = &MqttPublisher::disconnect_failed;
    options.context = this;
    if (MQTTAsync_disconnect(handle_, &options) == MQTTASYNC_SUCCESS) {
      // The library answers within its timeout; this is the bound should it not.
      stop_timer_.expires_after(std::chrono::milliseconds(2 * options.timeout));
      stop_timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) release_handle();
      });
      return;
    }
  }
  release_handle();
}

void MqttPublisher::release_handle() {
  stop_timer_.cancel();
  if (handle_ != nullptr) MQTTAsync_destroy(&handle_);
  handle_ = nullptr;
  connected_ = false;
  connected_flag_ = false;
  outbox_.clear();
  work_.reset();
  loop_.stop();
}

template <typename Handler>
void MqttPublisher::post_to(void* context, Handler handler) {
  auto* self = static_cast<MqttPublisher*>(context);
  boost::asio::post(self->loop_, [self, handler = std::move(handler)] { handler(*self); });
}

void MqttPublisher::connect_succeeded(void* context, MQTTAsync_successData*) {
  post_to(context, [](MqttPublisher& self) { self.on_connected(); });
}

void MqttPublisher::connected_again(void* context, char*) {
  post_to(context, [](MqttPublisher& self) { self.on_connected(); });
}

void MqttPublisher::connect_failed(void* context, MQTTAsync_failureData*) {
  post_to(context, [](MqttPublisher& self) { self.on_connect_failed(); });
}

void MqttPublisher::connection_lost(void* context, char* cause) {
  std::optional<std::string> text;
  if (cause != nullptr) text = cause;
  post_to(context, [text = std::move(text)](MqttPublisher& self) { self.on_lost(text); });
}

int MqttPublisher::message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
  // Never subscribes; printed should a broker send something anyway.
  log_line("Message arrived topic: %s message: %.*s", topic, message->payloadlen,
           static_cast<const char*>(message->payload));
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void MqttPublisher::delivery_complete(void* context, MQTTAsync_token token) {
  post_to(context, [token](MqttPublisher&) {
    log_line("Message with token value %d delivery confirmed", token);
  });
}

void MqttPublisher::publish_succeeded(void* context, MQTTAsync_successData* response) {
  if (response == nullptr) return;
  const int token = response->token;
  post_to(context, [token](MqttPublisher& self) { self.on_acknowledged(token); });
}

void MqttPublisher::publish_failed(void* context, MQTTAsync_failureData* response) {
  if (response == nullptr) return;
  const int token = response->token;
  post_to(context, [token](MqttPublisher& self) { self.on_failed(token); });
}

void MqttPublisher::disconnect_done(void* context, MQTTAsync_successData*) {
  post_to(context, [](MqttPublisher& self) {
    log_line("Successful disconnection");
    self.release_handle();
  });
}

void MqttPublisher::disconnect_failed(void* context, MQTTAsync_failureData*) {
  post_to(context, [](MqttPublisher& self) { self.release_handle(); });
}

}  // namespace veltrane
