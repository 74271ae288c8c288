// ClusterApp start and stop order.
#include "app/cluster_app.h"
#include "common/log.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <sodium.h>

#include "common/connection_limiter.h"
#include "common/setting_table.h"
#include "common/settings.h"
#include "common/sodium_init.h"

#include "publisher/mqtt_publisher.h"
#include "api/console_endpoints.h"
#include "api/hub_api.h"
#include "app/mqtt_credentials.h"
#include "app/publisher_setup.h"
#include "broker/mqtt_broker.h"
#include "common/tls_context.h"
#include "streams/stream_event_table.h"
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
  // Read once, here: a key the settings table does not know or a bad value stops start-up.
  const Settings source = Settings::load();
  if (source.failed()) return false;
  std::optional<HubSettings> settings = read_hub_settings(source);
  if (!settings) return false;
  settings_ = std::move(*settings);
  set_log_levels(*parse_log_levels(settings_.log_level));  // the table checked it
  const MqttCredentials credentials = mqtt_credentials(settings_.broker, user_name, password);
  if (!credentials.ok) return false;
  const bool authenticate = !credentials.user_name.empty() || !credentials.password.empty();

  // The publisher logs in to the embedded broker with its own secret, made now and known only to
  // this process: that login alone may publish stream events there, and its client id is its own.
  if (!sodium_ready()) return false;
  unsigned char secret_bytes[24];
  randombytes_buf(secret_bytes, sizeof secret_bytes);
  char secret[2 * sizeof secret_bytes + 1];
  sodium_bin2hex(secret, sizeof secret, secret_bytes, sizeof secret_bytes);
  sodium_memzero(secret_bytes, sizeof secret_bytes);
  const MqttCredentials hub_login{kHubUserName, secret};
  sodium_memzero(secret, sizeof secret);
  PublisherSetup publisher = publisher_setup(settings_, http_port, mqtt_port, client_id, hub_login);
  if (!publisher.ok) return false;

  api_->configure(settings_, ConsoleFacts{http_port, mqtt_port});
  if (!api_->hub_id_valid()) return false;
  api_->attach_broker(*broker_, kHubUserName);
  if (!authenticate && publisher.embedded_broker) {
    // Until an MQTT login is made in the console: then only logins get in.
    api_->add_warning({"broker_unauthenticated",
                       "MQTT clients are not authenticated: start with -u <username> <password> "
                       "or make an MQTT login.",
                       [api = api_.get()] { return !api->mqtt_logins_set_up(); }});
  }
  if (authenticate) api_->reserve_mqtt_user_name(credentials.user_name);
  if (!api_->open(settings_)) return false;
  // HTTPS beside plain HTTP (which media servers' callbacks need) when https_port is set.
  if (const auto https_port = settings_.web.https_port; https_port != 0) {
    std::string error;
    auto tls = server_tls_context(settings_.tls, "https_port", error);
    if (!tls) {
      log_line(LogLevel::error, LogArea::app, "%s", error.c_str());
      return false;
    }
    web_server_->serve_https(static_cast<std::uint16_t>(https_port), std::move(tls));
  }
  // After main raised the descriptor limit, so the default caps are shares of the raised one.
  web_server_->limit_connections(connection_limits_from_settings(settings_.web.caps, "http"));
  // The front end: www/ in the working folder unless www_dir names another folder.
  ServeOptions serve{settings_.web.www_dir};
  serve.hsts_max_age_seconds = settings_.web.hsts_max_age_seconds;
  // The spool is open before the first request can be answered: an event answered "ok" is on
  // disk from then on, while the publisher still starts connecting (it sends it once connected).
  if (publisher.spool) {
    std::string error;
    if (!publisher_->open_spool(publisher.spool_options, publisher.spool_sync_milliseconds,
                                error)) {
      log_line(LogLevel::error, LogArea::app, "Event spool cannot be used: %s; start-up stopped.",
               error.c_str());
      return false;
    }
  }
  if (!web_server_->start(http_port, *api_, std::move(serve))) return false;
  api_->start_fleet(web_server_->executor());

  // With -u (or the settings, see MqttCredentials) the broker admits that user name and
  // password, and the MQTT logins of the store (api_->open gave it their snapshot), besides the
  // hub's own login; with neither every MQTT client is accepted.
  if (publisher.embedded_broker) {
    broker_->set_hub_login(hub_login.user_name, hub_login.password, client_id,
                           std::string(kStreamEventTopicRoot));
    if (authenticate) {
      broker_->require_credentials(credentials.user_name, credentials.password);
    } else if (api_->mqtt_logins_set_up()) {
      log_line(
          LogLevel::notice, LogArea::app,
          "MQTT clients need one of the MQTT logins in data.db: anonymous clients are refused");
    } else {
      log_line(LogLevel::warning, LogArea::app,
               "MQTT clients are not authenticated until an MQTT login is made in the console (or "
               "start with -u <username> <password> to require a login)");
    }
    // The broker's log lives in data_dir unless mqtt_persistence_folder names another folder.
    if (!settings_.broker.persistence_folder) {
      settings_.broker.persistence_folder = data_file_path(settings_, "mqtt");
    }
    broker_->use_settings(settings_.broker, settings_.tls);
    if (!broker_->start(mqtt_port)) return false;
    // The publisher comes in through the broker's own door, where no crowd on the MQTT port can
    // keep it out; it still names the MQTT port in its lines.
    if (publisher.target.servers.empty()) {
      publisher.target.servers = {"tcp://127.0.0.1:" + std::to_string(broker_->hub_port())};
    }
    // MQTT over WebSocket: /mqtt on the web server hands its connections to the running broker.
    api_->set_websocket_sink(broker_.get());
  } else {
    log_line(LogLevel::notice, LogArea::app, "Embedded MQTT broker off (embedded_broker = off)");
  }

  publisher_->set_window(publisher.window);
  // With an external cluster the hubs of one fleet show each other's picture through it.
  if (!publisher.embedded_broker || !settings_.publisher.servers.value_or("").empty()) {
    api_->start_hub_views(web_server_->executor(), publisher.params, publisher.target);
  }
  const bool connected = publisher_->connect(publisher.params, publisher.target) == 0;
  sodium_memzero(&publisher.params, sizeof publisher.params);
  if (connected) api_->start_history(web_server_->executor());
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
