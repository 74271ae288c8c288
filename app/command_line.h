// The option scan: a pure function over the arguments, so every case is table-tested without a
// process. The entry point acts on what it returns.
#pragma once

#include <string>

#include "publisher/mqtt_connect_params.h"

namespace veltrane {

struct CommandLineOptions {
  static constexpr int kDefaultHttpPort = 10000;
  static constexpr int kDefaultMqttPort = 1883;

  int http_port = kDefaultHttpPort;
  int mqtt_port = kDefaultMqttPort;
  bool console_mode = false;
  char client_id[MqttConnectParams::kClientIdSize] = {};
  char user_name[MqttConnectParams::kUserNameSize] = {};
  char password[MqttConnectParams::kPasswordSize] = {};
};

struct CommandLineScan {
  CommandLineOptions options;
  bool show_usage = false;  // "-?" was reached: print the usage line and end with -1
};

// Scans argv[1..argc-1]. The second character of an argument selects the option; values come
// from the following arguments even when they begin with "-"; the first argument that does not
// begin with "-" ends the scan.
CommandLineScan scan_command_line(int argc, const char* const* argv);

// "Usage: VeltraneCluster [-h <http-port default=10000>] ..." with its newline.
std::string usage_line();

}  // namespace veltrane
