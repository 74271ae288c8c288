// The connection record that the application fills and the publisher copies: four fixed-size,
// NUL-terminated texts, zeroed before they are filled. The sizes are the ones the command line
// has always read its values into (client id 50 characters, user name 20, password 50) and
// "tcp://" with a host name and port for the broker; the command line and the service host keep
// their copies in buffers of these sizes.
#pragma once

#include <cstddef>

namespace veltrane {

struct MqttConnectParams {
  static constexpr std::size_t kServerAddressSize = 101;  // "tcp://", a host of 80, ":65535"
  static constexpr std::size_t kUserNameSize = 21;        // -u's user name: 20 characters
  static constexpr std::size_t kPasswordSize = 51;        // -u's password: 50 characters
  static constexpr std::size_t kClientIdSize = 51;        // -i's client id: 50 characters

  char server_address[kServerAddressSize];
  char user_name[kUserNameSize];
  char password[kPasswordSize];
  char client_id[kClientIdSize];
};

}  // namespace veltrane
