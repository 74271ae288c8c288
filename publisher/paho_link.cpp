// PahoLink: the MQTT library's calls for the publisher, and the lines the library's own
// failures print.
#include "publisher/paho_link.h"
#include "common/log.h"

#include <cstring>

namespace veltrane {

PahoLink::PahoLink()
    : connect_options_(MQTTAsync_connectOptions_initializer),
      ssl_options_(MQTTAsync_SSLOptions_initializer) {
  std::memset(&params_, 0, sizeof params_);
}

PahoLink::~PahoLink() {
  if (handle_ != nullptr) MQTTAsync_destroy(&handle_);
}

int PahoLink::create(const MqttConnectParams& params, const PublisherTarget& target,
                     Listener& listener) {
  params_ = params;
  target_ = target;
  listener_ = &listener;
  connect_options_ = MQTTAsync_connectOptions_initializer;
  connect_options_.username = params_.user_name[0] != '\0' ? params_.user_name : nullptr;
  connect_options_.password = params_.password[0] != '\0' ? params_.password : nullptr;
  connect_options_.keepAliveInterval = 30;
  // A persistent session keeps what the broker had not acknowledged across a lost connection
  // and a move to another broker of the cluster; the publisher's outbox sends it again either way.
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
  connect_options_.onSuccess = &PahoLink::connect_succeeded;
  connect_options_.onFailure = &PahoLink::connect_failed;
  connect_options_.context = this;

  // No offline buffering in the library: while the connection is down, events wait in the
  // publisher's queue.
  int rc = MQTTAsync_create(&handle_, first_server, params_.client_id, MQTTCLIENT_PERSISTENCE_NONE,
                            nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    handle_ = nullptr;
    log_line("Failed to create client, return code %d", rc);
    return rc;
  }
  rc = MQTTAsync_setCallbacks(handle_, this, &PahoLink::connection_lost, &PahoLink::message_arrived,
                              &PahoLink::delivery_complete);
  if (rc == MQTTASYNC_SUCCESS) {
    // The library does not always call the connect options' onSuccess after a reconnection,
    // but it always calls this.
    rc = MQTTAsync_setConnected(handle_, this, &PahoLink::connected_again);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    log_line("Failed to set callbacks, return code %d", rc);
    MQTTAsync_destroy(&handle_);
    handle_ = nullptr;
  }
  return rc;
}

int PahoLink::connect() {
  return MQTTAsync_connect(handle_, &connect_options_);
}

int PahoLink::send(const std::string& topic, std::string_view payload, int& token) {
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &PahoLink::publish_succeeded;
  response.onFailure = &PahoLink::publish_failed;
  response.context = this;
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(payload.data());
  message.payloadlen = static_cast<int>(payload.size());
  message.qos = 1;
  message.retained = 0;
  // The library copies topic and payload.
  const int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &message, &response);
  static_assert(MQTTASYNC_DISCONNECTED == kDisconnected);
  token = response.token;
  return rc;
}

int PahoLink::disconnect(int timeout_milliseconds) {
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = timeout_milliseconds;
  options.onSuccess = &PahoLink::disconnect_done;
  options.onFailure = &PahoLink::disconnect_failed;
  options.context = this;
  return MQTTAsync_disconnect(handle_, &options);
}

PublisherLink::Listener& PahoLink::listener_of(void* context) {
  return *static_cast<PahoLink*>(context)->listener_;
}

void PahoLink::connect_succeeded(void* context, MQTTAsync_successData*) {
  listener_of(context).link_connected();
}

void PahoLink::connected_again(void* context, char*) {
  listener_of(context).link_connected();
}

void PahoLink::connect_failed(void* context, MQTTAsync_failureData*) {
  listener_of(context).link_connect_failed();
}

void PahoLink::connection_lost(void* context, char* cause) {
  std::optional<std::string> text;
  if (cause != nullptr) text = cause;
  listener_of(context).link_lost(std::move(text));
}

int PahoLink::message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
  // Never subscribes; printed should a broker send something anyway.
  log_line("Message arrived topic: %s message: %s", log_safe(topic).c_str(),
           log_safe(std::string_view(static_cast<const char*>(message->payload),
                                     static_cast<std::size_t>(message->payloadlen)))
               .c_str());
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void PahoLink::delivery_complete(void* context, MQTTAsync_token token) {
  listener_of(context).link_delivered(token);
}

void PahoLink::publish_succeeded(void* context, MQTTAsync_successData* response) {
  if (response == nullptr) return;
  listener_of(context).link_acknowledged(response->token);
}

void PahoLink::publish_failed(void* context, MQTTAsync_failureData* response) {
  if (response == nullptr) return;
  listener_of(context).link_failed(response->token);
}

void PahoLink::disconnect_done(void* context, MQTTAsync_successData*) {
  listener_of(context).link_disconnected(true);
}

void PahoLink::disconnect_failed(void* context, MQTTAsync_failureData*) {
  listener_of(context).link_disconnected(false);
}

}  // namespace veltrane
