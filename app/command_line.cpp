// Option scan and usage line.
#include "app/command_line.h"

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>

namespace veltrane {

namespace {

// Reads a port the way "%d" would: leading white space, an optional sign, then digits; anything
// after them is ignored. Accepted only when a number was read and it lies in 1..65535.
bool read_port(const char* text, int& port) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + (*p++ - '0');
    if (value > INT_MAX) return false;
  }
  if (negative || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

// Reads one word the way "%<N>s" would: leading white space skipped, then at most N bytes up to
// the next blank. A text with no word leaves the field as it was.
template <std::size_t Size>
void read_word(const char* text, char (&field)[Size]) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return;
  std::size_t n = 0;
  while (n + 1 < Size && p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
  std::memcpy(field, p, n);
  field[n] = '\0';
}

}  // namespace

CommandLineScan scan_command_line(int argc, const char* const* argv) {
  CommandLineScan scan;
  auto& o = scan.options;
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    const int left = argc - i - 1;  // arguments after this one
    switch (arg[1]) {
      case 'd':
        o.console_mode = true;
        i += 1;
        break;
      case 'h':
      case 'm':
        if (left < 1) {
          i += 1;  // value missing: skip the option alone
          break;
        }
        read_port(argv[i + 1], arg[1] == 'h' ? o.http_port : o.mqtt_port);
        i += 2;  // a refused value is skipped with its option and the port keeps its value
        break;
      case 'i':
        if (left < 1) {
          i += 1;
          break;
        }
        read_word(argv[i + 1], o.client_id);
        i += 2;
        break;
      case 'u':
        if (left < 2) {
          i += 1;
          break;
        }
        read_word(argv[i + 1], o.user_name);
        read_word(argv[i + 2], o.password);
        i += 3;
        break;
      case '?':
        scan.show_usage = true;
        return scan;
      default:
        i += 1;
    }
  }
  return scan;
}

std::string usage_line() {
  std::string line = "Usage: VeltraneCluster";
  line += " [-h <http-port default=" + std::to_string(CommandLineOptions::kDefaultHttpPort) + ">]";
  line += " [-m <mqtt-port default=" + std::to_string(CommandLineOptions::kDefaultMqttPort) + ">]";
  line += " [-i <mqtt-clientid>]";
  line += " [-u <username> <password>]";
  line += "\n";
  return line;
}

}  // namespace veltrane
