// Chooses the MQTT credentials: command line first, then the settings.
#include "app/mqtt_credentials.h"

#include <fstream>

#include "common/log.h"

namespace veltrane {

// The user defaults to empty and the password setting is taken first, so a password file, when
// named, replaces it. A failed read returns at once with ok false, keeping whatever user and
// password were already set.
MqttCredentials credentials_from_settings(const MqttLoginSettings& settings,
                                          std::string_view password_file_key) {
  MqttCredentials credentials;
  credentials.user_name = settings.user.value_or("");
  if (settings.password) credentials.password = *settings.password;
  if (const auto& file = settings.password_file) {
    std::ifstream in(*file);
    std::string line;
    // An empty file also fails here, since getline extracts nothing at end of file; a file holding
    // only a line break succeeds with an empty password.
    if (!in || !std::getline(in, line)) {
      log_line(LogLevel::error, LogArea::app, "%.*s %s cannot be read; start-up stopped.",
               static_cast<int>(password_file_key.size()), password_file_key.data(), file->c_str());
      credentials.ok = false;
      return credentials;
    }
    // Only the first line is used, and a Windows line ending is dropped, so "secret\r\n" gives
    // "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    credentials.password = line;
  }
  return credentials;
}

MqttCredentials mqtt_credentials(const BrokerSettings& settings, const char* command_line_user,
                                 const char* command_line_password) {
  MqttCredentials credentials;
  credentials.user_name = command_line_user;
  credentials.password = command_line_password;
  // Either value given on the command line takes both from it: a user with an empty password still
  // skips the settings.
  if (!credentials.user_name.empty() || !credentials.password.empty()) return credentials;
  return credentials_from_settings(settings.login, "mqtt_password_file");
}

}  // namespace veltrane
