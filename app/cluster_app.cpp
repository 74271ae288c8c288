// ClusterApp start and stop order.
#include "app/cluster_app.h"

#include <cstdio>
#include <cstring>

#include "mqtt/mqtt_broker.h"
#include "mqtt/mqtt_publisher.h"
#include "web/http_api.h"
#include "web/web_server.h"

ClusterApp::ClusterApp() {
  api_ = std::make_unique<HttpApi>();
  web_server_ = std::make_unique<WebServer>();
  broker_ = std::make_unique<MqttBroker>();
  publisher_ = std::make_unique<MqttPublisher>();
}

ClusterApp::~ClusterApp() = default;

bool ClusterApp::start(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
                       const char* user_name, const char* password) {
  if (!api_->open(user_name, password)) return false;

  web_server_->serve_options->document_root = "./www";
  web_server_->serve_options->enable_directory_listing = "no";
  if (!web_server_->start(http_port, this)) return false;

  // With -u the broker admits only that user name and password, and the publisher logs in with
  // them; without it every MQTT client is accepted.
  const bool authenticate = user_name[0] != '\0' || password[0] != '\0';
  if (authenticate) {
    broker_->require_credentials(user_name, password);
  } else {
    std::printf("MQTT clients are not authenticated (start with -u <username> <password> to require a login)\n");
    std::fflush(stdout);
  }
  if (broker_->start(mqtt_port) == 0) return false;

  MqttConnectParams params;
  std::memset(&params, 0, sizeof params);
  std::snprintf(params.server_address, sizeof params.server_address, "%s:%d", "127.0.0.1",
                static_cast<int>(mqtt_port));
  std::snprintf(params.client_id, sizeof params.client_id, "%s", client_id);
  if (authenticate) {
    std::snprintf(params.user_name, sizeof params.user_name, "%s", user_name);
    std::snprintf(params.password, sizeof params.password, "%s", password);
  }
  return publisher_->connect(params) == 0;
}

void ClusterApp::stop() {
  // The API's password worker hands its results to the web loop, so it ends first.
  api_->stop();
  web_server_->stop();
  broker_->stop();
  publisher_->disconnect();
}
