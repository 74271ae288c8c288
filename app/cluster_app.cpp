// ClusterApp start and stop order.
#include "app/cluster_app.h"
#include "common/log.h"

#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "common/connection_limiter.h"
#include "common/sodium_init.h"

#include "publisher/mqtt_publisher.h"
#include "api/console_endpoints.h"
#include "api/hub_api.h"
#include "app/mqtt_credentials.h"
#include "broker/mqtt_broker.h"
#include "common/tls_context.h"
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
  api_->configure(settings_, ConsoleFacts{http_port, mqtt_port});
  if (!authenticate) {
    api_->add_warning({"broker_unauthenticated",
                       "MQTT clients are not authenticated: start with -u <username> <password>.",
                       [] { return true; }});
  }
  if (!api_->open(settings_)) return false;
  // HTTPS beside plain HTTP (which media servers' callbacks need) when https_port is set.
  if (const auto https_port = settings_.integer("https_port", 0, 0, 65535); https_port != 0) {
    std::string error;
    auto tls = server_tls_context(settings_, "https_port", error);
    if (!tls) {
      log_line("%s", error.c_str());
      return false;
    }
    web_server_->serve_https(static_cast<std::uint16_t>(https_port), std::move(tls));
  }
  // After main raised the descriptor limit, so the default caps are shares of the raised one.
  web_server_->limit_connections(connection_limits_from_settings(settings_, "http"));
  if (!web_server_->start(http_port, *api_, ServeOptions{"./www"})) return false;

  // With -u (or the settings, see MqttCredentials) the broker admits only that user name and
  // password; without them every MQTT client is accepted. The publisher logs in with its own
  // secret, made now and known only to this process: that login alone may publish stream
  // events, and its client id is its own.
  if (!sodium_ready()) return false;
  unsigned char secret_bytes[24];
  randombytes_buf(secret_bytes, sizeof secret_bytes);
  char secret[2 * sizeof secret_bytes + 1];
  sodium_bin2hex(secret, sizeof secret, secret_bytes, sizeof secret_bytes);
  sodium_memzero(secret_bytes, sizeof secret_bytes);
  broker_->set_hub_login(kHubUserName, secret, client_id);
  if (authenticate) {
    broker_->require_credentials(credentials.user_name, credentials.password);
  } else {
    log_line(
        "MQTT clients are not authenticated (start with -u <username> <password> to require a "
        "login)");
  }
  broker_->use_settings(settings_);
  if (!broker_->start(mqtt_port)) return false;

  MqttConnectParams params;
  std::memset(&params, 0, sizeof params);
  std::snprintf(params.server_address, sizeof params.server_address, "%s:%d", "127.0.0.1",
                static_cast<int>(mqtt_port));
  std::snprintf(params.client_id, sizeof params.client_id, "%s", client_id);
  std::snprintf(params.user_name, sizeof params.user_name, "%s", kHubUserName);
  std::snprintf(params.password, sizeof params.password, "%s", secret);
  sodium_memzero(secret, sizeof secret);
  const bool connected = publisher_->connect(params) == 0;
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
