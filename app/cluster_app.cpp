// ClusterApp start and stop order.
#include "app/cluster_app.h"
#include "common/log.h"

#include <cstdio>
#include <cstring>

#include "publisher/mqtt_publisher.h"
#include "api/console_endpoints.h"
#include "api/hub_api.h"
#include "app/mqtt_credentials.h"
#include "app/publisher_setup.h"
#include "broker/mqtt_broker.h"
#include "web/web_server.h"

namespace veltrane {

ClusterApp::ClusterApp()
    : publisher_(std::make_unique<MqttPublisher>()),
      api_(std::make_unique<HubApi>(*publisher_)),
      broker_(std::make_unique<MqttBroker>()),
      web_server_(std::make_unique<WebServer>()) {}

ClusterApp::~ClusterApp() {
  stop();
}

bool ClusterApp::start(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
                       const char* user_name, const char* password) {
  settings_ = Settings::load();
  const MqttCredentials credentials = mqtt_credentials(settings_, user_name, password);
  if (!credentials.ok) return false;
  const bool authenticate = !credentials.user_name.empty() || !credentials.password.empty();
  const PublisherSetup publisher = publisher_setup(settings_, http_port, mqtt_port, client_id,
                                                   authenticate ? credentials : MqttCredentials{});
  if (!publisher.ok) return false;
  api_->configure(settings_, ConsoleFacts{http_port, mqtt_port});
  if (!authenticate && publisher.embedded_broker) {
    api_->add_warning({"broker_unauthenticated",
                       "MQTT clients are not authenticated: start with -u <username> <password>.",
                       [] { return true; }});
  }
  if (!api_->open(settings_)) return false;
  if (!web_server_->start(http_port, *api_, ServeOptions{"./www"})) return false;

  // With -u (or the settings, see MqttCredentials) the broker admits only that user name and
  // password, and the publisher logs in with them; without them every MQTT client is accepted.
  if (publisher.embedded_broker) {
    if (authenticate) {
      broker_->require_credentials(credentials.user_name, credentials.password);
    } else {
      log_line(
          "MQTT clients are not authenticated (start with -u <username> <password> to require a "
          "login)");
    }
    broker_->use_settings(settings_);
    if (!broker_->start(mqtt_port)) return false;
  } else {
    log_line("Embedded MQTT broker off (embedded_broker = off)");
  }

  const bool connected = publisher_->connect(publisher.params, publisher.target) == 0;
  settings_.report_unknown();
  return connected;
}

void ClusterApp::stop() {
  // The API's password worker hands its results to the web loop, so it ends first.
  api_->stop();
  web_server_->stop();
  // No event arrives any more: the publisher hands what was answered "ok" to the broker (a
  // bounded wait) and disconnects before the broker goes.
  publisher_->disconnect();
  broker_->stop();
}

}  // namespace veltrane
