// The MQTT user name and password the broker requires and the publisher logs in with. The
// command line's "-u <username> <password>" keeps its meaning and wins; without it they may come
// from the settings, which keeps the password out of the process list: mqtt_user names the user,
// and the password is the setting mqtt_password (best given as the environment variable
// VELTRANE_MQTT_PASSWORD) or the first line of the file that mqtt_password_file names.
#pragma once

#include <string>
#include <string_view>

#include "common/hub_settings.h"

namespace veltrane {

struct MqttCredentials {
  std::string user_name;  // both empty: clients are not authenticated
  std::string password;
  bool ok = true;  // false after printing why (a password file that cannot be read)
};

// The user, password and password file (which wins) of a login's settings; password_file_key
// names the file's setting in the line that says it cannot be read.
MqttCredentials credentials_from_settings(const MqttLoginSettings& settings,
                                          std::string_view password_file_key);

// The command line's -u, else the broker's login settings (mqtt_user, ...).
MqttCredentials mqtt_credentials(const BrokerSettings& settings, const char* command_line_user,
                                 const char* command_line_password);

}  // namespace veltrane
