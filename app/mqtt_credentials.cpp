// Chooses the MQTT credentials: command line first, then the settings.
#include "app/mqtt_credentials.h"

#include <fstream>

#include "common/log.h"
#include "common/settings.h"

namespace veltrane {

MqttCredentials credentials_from_settings(const Settings& settings, std::string_view prefix) {
  const std::string key(prefix);
  MqttCredentials credentials;
  credentials.user_name = settings.text(key + "_user").value_or("");
  if (const auto password = settings.text(key + "_password")) credentials.password = *password;
  if (const auto file = settings.text(key + "_password_file")) {
    std::ifstream in(*file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      log_line("%s_password_file %s cannot be read; start-up stopped.", key.c_str(), file->c_str());
      credentials.ok = false;
      return credentials;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    credentials.password = line;
  }
  return credentials;
}

MqttCredentials mqtt_credentials(const Settings& settings, const char* command_line_user,
                                 const char* command_line_password) {
  MqttCredentials credentials;
  credentials.user_name = command_line_user;
  credentials.password = command_line_password;
  if (!credentials.user_name.empty() || !credentials.password.empty()) return credentials;
  return credentials_from_settings(settings, "mqtt");
}

}  // namespace veltrane
