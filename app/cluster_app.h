// ClusterApp: the one object that holds the whole server. It builds the publisher, the API, the
// web server and the broker, starts them in a fixed order and stops them again. Owned by the
// main thread (or the service host's thread); each part runs its own threads.
#pragma once

#include <cstdint>
#include <memory>

#include "common/hub_settings.h"

namespace veltrane {

class HubApi;
class MqttBroker;
class MqttPublisher;
class WebServer;

class ClusterApp {
 public:
  // The MQTT user name of the hub's own publisher, reserved for it.
  static constexpr const char* kHubUserName = "$hub";

  ClusterApp();
  ~ClusterApp();
  ClusterApp(const ClusterApp&) = delete;
  ClusterApp& operator=(const ClusterApp&) = delete;

  // Reads the settings (veltrane.conf and VELTRANE_* variables), opens the store, starts the web
  // server, the broker and the publisher, in that order; false at the first step that fails,
  // undoing nothing.
  bool start(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
             const char* user_name, const char* password);
  // Stops the API's password worker, the web server, then flushes and disconnects the
  // publisher (MqttPublisher::kStopFlushMilliseconds at most), then stops the broker.
  void stop();

 private:
  // Read at the start of start(); each part receives its own struct.
  HubSettings settings_;
  // Destroyed in reverse order: the web server and broker first, the publisher last, since the
  // API's stream endpoints hold a reference to it.
  std::unique_ptr<MqttPublisher> publisher_;
  std::unique_ptr<HubApi> api_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<WebServer> web_server_;
};

}  // namespace veltrane
