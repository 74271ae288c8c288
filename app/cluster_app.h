// ClusterApp: the one object that holds the whole server. It builds the API object, the web
// server, the broker and the publisher, starts them in a fixed order and stops them again.
#pragma once

#include <cstdint>
#include <memory>

class HttpApi;
class WebServer;
class MqttBroker;
class MqttPublisher;

class ClusterApp {
 public:
  ClusterApp();
  ~ClusterApp();
  ClusterApp(const ClusterApp&) = delete;
  ClusterApp& operator=(const ClusterApp&) = delete;

  // Opens the store, starts the web server, the broker and the publisher, in that order; false
  // at the first step that fails, undoing nothing.
  bool start(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
             const char* user_name, const char* password);
  // Stops the API's password worker, the web server, then the broker, then disconnects the
  // publisher.
  void stop();

  HttpApi& api() { return *api_; }
  WebServer& web_server() { return *web_server_; }
  MqttPublisher& publisher() { return *publisher_; }

 private:
  // Declared in reverse of the order of destruction: web server, API, broker, publisher.
  std::unique_ptr<MqttPublisher> publisher_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<WebServer> web_server_;
};
