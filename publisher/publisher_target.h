// PublisherTarget: where the publisher sends its events when that is more than the address in
// MqttConnectParams: a list of brokers of one cluster to fail over between (tcp://host:port or
// ssl://host:port, tried in order at every connect), the CA that ssl:// brokers are checked
// against, and whether the broker keeps the publisher's session across a lost connection.
#pragma once

#include <string>
#include <vector>

namespace veltrane {

struct PublisherTarget {
  std::vector<std::string> servers;  // empty: MqttConnectParams::server_address alone
  std::string ca_file;               // for ssl:// servers; empty: the system's CAs
  bool persistent_session = false;   // clean session 0; needs a client id
};

}  // namespace veltrane
