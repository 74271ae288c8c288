// Fuzzes the option scan: the input, split at NUL bytes, is the argument list after the program
// name. The scan must end, keep ports in range and leave every text terminated.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"VeltraneCluster"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  const auto scan = scan_command_line(static_cast<int>(args.size()), argv.data());
  const auto& o = scan.options;
  FUZZ_CHECK(o.http_port >= 1 && o.http_port <= 65535);
  FUZZ_CHECK(o.mqtt_port >= 1 && o.mqtt_port <= 65535);
  FUZZ_CHECK(std::memchr(o.client_id, '\0', sizeof o.client_id) != nullptr);
  FUZZ_CHECK(std::memchr(o.user_name, '\0', sizeof o.user_name) != nullptr);
  FUZZ_CHECK(std::memchr(o.password, '\0', sizeof o.password) != nullptr);
  return 0;
}
