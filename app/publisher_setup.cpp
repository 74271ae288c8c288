// Reads the publisher's settings into its connect parameters and target.
#include "app/publisher_setup.h"

#include <cstdio>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "app/mqtt_credentials.h"
#include "common/log.h"
#include "common/hub_settings.h"

namespace veltrane {
namespace {

// Copies text into a fixed field; false (after printing which setting) when it does not fit.
template <std::size_t Size>
bool fill(char (&field)[Size], const std::string& text, const char* setting) {
  // One unit is kept for the NUL, so a field of Size 51 accepts at most 50 characters.
  if (text.size() >= Size) {
    log_line(LogLevel::error, LogArea::app, "%s is longer than %zu characters; start-up stopped.",
             setting, Size - 1);
    return false;
  }
  std::snprintf(field, Size, "%s", text.c_str());
  return true;
}

bool is_server_uri(const std::string& server) {
  return (server.rfind("tcp://", 0) == 0 || server.rfind("ssl://", 0) == 0) &&
         server.find(':', 6) != std::string::npos;
}

}  // namespace

PublisherSetup publisher_setup(const HubSettings& hub, std::uint16_t http_port,
                               std::uint16_t mqtt_port, const char* command_line_client_id,
                               const MqttCredentials& embedded_login) {
  const PublisherSettings& settings = hub.publisher;
  PublisherSetup setup;
  setup.embedded_broker = settings.embedded_broker;
  setup.spool = settings.spool;
  setup.spool_options.folder = settings.spool_folder.value_or(data_file_path(hub, "spool"));
  setup.spool_sync_milliseconds = static_cast<int>(settings.spool_sync_ms);
  // Megabytes become bytes by shifting 20 bits: 64 gives 67108864.
  setup.spool_options.max_bytes = static_cast<std::uint64_t>(settings.spool_max_mb) << 20;
  setup.spool_options.min_free_bytes = static_cast<std::uint64_t>(settings.spool_min_free_mb) << 20;
  std::vector<std::string> servers;
  if (const auto& list = settings.servers) {
    boost::algorithm::split(servers, *list, boost::algorithm::is_any_of(","));
    for (auto& server : servers) boost::algorithm::trim(server);
    std::erase_if(servers, [](const std::string& server) { return server.empty(); });
  }

  if (servers.empty()) {
    if (!setup.embedded_broker) {
      log_line(LogLevel::error, LogArea::app,
               "embedded_broker is off and publisher_servers names no broker; start-up stopped.");
      setup.ok = false;
      return setup;
    }
    std::snprintf(setup.params.server_address, sizeof setup.params.server_address, "%s:%d",
                  "127.0.0.1", static_cast<int>(mqtt_port));
    // As it always was: the fields take what fits.
    std::snprintf(setup.params.client_id, sizeof setup.params.client_id, "%s",
                  command_line_client_id);
    std::snprintf(setup.params.user_name, sizeof setup.params.user_name, "%s",
                  embedded_login.user_name.c_str());
    std::snprintf(setup.params.password, sizeof setup.params.password, "%s",
                  embedded_login.password.c_str());
    return setup;
  }

  // Every entry is checked before any is used, and the first bad one ends start-up.
  for (const auto& server : servers) {
    if (!is_server_uri(server)) {
      log_line(LogLevel::error, LogArea::app,
               "publisher_servers: %s is not tcp://host:port or ssl://host:port; start-up stopped.",
               server.c_str());
      setup.ok = false;
      return setup;
    }
  }
  // The publisher's own login settings are read here; embedded_login is used only on the embedded
  // path above.
  const MqttCredentials credentials =
      credentials_from_settings(settings.login, "publisher_password_file");
  // The order is publisher_client_id, then the command line's id, then a generated one such as
  // "veltrane-hubhost-8080".
  std::string client_id = settings.client_id.value_or(command_line_client_id);
  if (client_id.empty()) {
    client_id = "veltrane-" + boost::asio::ip::host_name() + "-" + std::to_string(http_port);
  }
  // The target keeps the whole list, while the connect parameters hold only the first server.
  setup.target.servers = servers;
  setup.target.ca_file = settings.ca_file.value_or("");
  setup.target.persistent_session = true;
  // The && chain stops at the first failure, so after an unreadable password file or an over-long
  // field the later fields stay empty; setup is returned either way.
  setup.ok = credentials.ok &&
             fill(setup.params.server_address, servers.front(), "a publisher_servers entry") &&
             fill(setup.params.client_id, client_id, "publisher_client_id") &&
             fill(setup.params.user_name, credentials.user_name, "publisher_user") &&
             fill(setup.params.password, credentials.password, "the publisher's password");
  return setup;
}

}  // namespace veltrane
