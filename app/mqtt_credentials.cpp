// Chooses the MQTT credentials: command line first, then the settings.
#include "app/mqtt_credentials.h"

#include <fstream>

#include "common/log.h"
#include "common/settings.h"

namespace veltrane {

MqttCredentials mqtt_credentials(const Settings& settings, const char* command_line_user,
                                 const char* command_line_password) {
  MqttCredentials credentials;
  credentials.user_name = command_line_user;
  credentials.password = command_line_password;
  if (!credentials.user_name.empty() || !credentials.password.empty()) return credentials;

  credentials.user_name = settings.text("mqtt_user").value_or("");
  if (const auto password = settings.text("mqtt_password")) credentials.password = *password;
  if (const auto file = settings.text("mqtt_password_file")) {
    std::ifstream in(*file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      log_line("mqtt_password_file %s cannot be read; start-up stopped.", file->c_str());
      credentials.ok = false;
      return credentials;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    credentials.password = line;
  }
  return credentials;
}

}  // namespace veltrane
