// Where the publisher sends stream events and how it logs in, from the command line and the
// settings. By default it publishes to the embedded broker on 127.0.0.1 with the hub's own
// credentials and the -i client id, as always. publisher_servers (a comma list of
// tcp://host:port or ssl://host:port) sends the events to an external MQTT cluster instead,
// failing over between its brokers in order, with a persistent session, the client id
// publisher_client_id (default: -i, else "veltrane-<host name>-<HTTP port>", stable across
// restarts and distinct per hub), publisher_user with publisher_password or
// publisher_password_file, and publisher_ca_file for ssl:// brokers. embedded_broker = off
// starts no broker of its own; it then needs publisher_servers.
#pragma once

#include <cstdint>

#include "publisher/event_spool.h"
#include "publisher/mqtt_connect_params.h"
#include "publisher/publisher_target.h"

namespace veltrane {

struct HubSettings;
struct MqttCredentials;

struct PublisherSetup {
  bool ok = true;  // false after printing why start-up stops
  bool embedded_broker = true;
  MqttConnectParams params{};
  PublisherTarget target;
  // The durable event spool (event_spool, event_spool_folder, event_spool_sync_ms,
  // event_spool_max_mb, event_spool_min_free_mb): on unless turned off.
  bool spool = true;
  EventSpool::Options spool_options;
  int spool_sync_milliseconds = 100;
};

PublisherSetup publisher_setup(const HubSettings& settings, std::uint16_t http_port,
                               std::uint16_t mqtt_port, const char* command_line_client_id,
                               const MqttCredentials& embedded_login);

}  // namespace veltrane
