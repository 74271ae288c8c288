// The connection record that the application fills and the publisher copies: four fixed-size,
// NUL-terminated texts, zeroed before they are filled.
#pragma once

namespace veltrane {

struct MqttConnectParams {
  char server_address[101];
  char user_name[21];
  char password[51];
  char client_id[51];
};

}  // namespace veltrane
