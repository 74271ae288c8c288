// PahoLink: PublisherLink over the MQTT library's asynchronous client. Its callbacks run on the
// library's threads and only hand each outcome to the listener.
#pragma once

#include <vector>
#include <MQTTAsync.h>

#include "publisher/publisher_link.h"

namespace veltrane {

// Owned by MqttPublisher; called on the publishing thread (see PublisherLink).
class PahoLink final : public PublisherLink {
 public:
  PahoLink();
  ~PahoLink() override;  // destroys the handle
  PahoLink(const PahoLink&) = delete;
  PahoLink& operator=(const PahoLink&) = delete;

  int create(const MqttConnectParams& params, const PublisherTarget& target,
             Listener& listener) override;
  int connect() override;
  int send(const std::string& topic, std::string_view payload, int& token) override;
  int disconnect(int timeout_milliseconds) override;

 private:
  // The library's callbacks (library threads).
  static void connect_succeeded(void* context, MQTTAsync_successData* response);
  static void connected_again(void* context, char* cause);
  static void connect_failed(void* context, MQTTAsync_failureData* response);
  static void connection_lost(void* context, char* cause);
  static int message_arrived(void* context, char* topic, int topic_length,
                             MQTTAsync_message* message);
  static void delivery_complete(void* context, MQTTAsync_token token);
  static void publish_succeeded(void* context, MQTTAsync_successData* response);
  static void publish_failed(void* context, MQTTAsync_failureData* response);
  static void disconnect_done(void* context, MQTTAsync_successData* response);
  static void disconnect_failed(void* context, MQTTAsync_failureData* response);
  static Listener& listener_of(void* context);

  MqttConnectParams params_{};
  Listener* listener_ = nullptr;
  MQTTAsync handle_ = nullptr;
  MQTTAsync_connectOptions connect_options_;
  PublisherTarget target_;
  MQTTAsync_SSLOptions ssl_options_;
  std::vector<char*> server_uris_;  // into target_.servers
};

}  // namespace veltrane
