// The option scan as a table: each row is an argument list and the options it must give.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/command_line.h"

using namespace veltrane;

namespace {

// Fields a row leaves out keep these values, so a short row states that the defaults survive; rows
// that must reach later fields spell the default ports out as 10000 and 1883.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  bool usage = false;
  bool console = false;
  int http = CommandLineOptions::kDefaultHttpPort;
  int mqtt = CommandLineOptions::kDefaultMqttPort;
  std::string client_id;
  std::string user_name;
  std::string password;
};

// The program name comes first and a null closes argv, and the count leaves out the null: {"-d"}
// becomes {"VeltraneCluster", "-d", nullptr} with a count of 2.
CommandLineScan scan(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"VeltraneCluster"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return scan_command_line(static_cast<int>(argv.size() - 1), argv.data());
}

// These are longer than the cuts the rows expect: a client id of 60 cut to 50, a user name of 25
// cut to 20, and a password of 51 cut to 50.
const std::string k60(60, 'c');
const std::string k25(25, 'u');
const std::string k51(51, 'p');

// Rows fill the fields in order: name, args, usage, console, http, mqtt, client id, user name,
// password. For "-u -d -h -m 90", -u takes "-d" and "-h" as its two values, and -m then sets 90.
// With "-u bob" at the end, -u is skipped for want of two values, and "bob", a non-option, ends
// the scan.
const ScanCase kCases[] = {
    {"no arguments: service mode with the defaults", {}},
    {"-d alone: console mode", {"-d"}, false, true},
    {"ports and console mode", {"-h", "80", "-m", "1884", "-d"}, false, true, 80, 1884},
    {"-? after -d shows the usage", {"-d", "-?"}, true, true},
    {"-? first shows the usage and scans no further", {"-?", "-d"}, true, false},
    {"-? after a port still shows the usage", {"-h", "80", "-?"}, true, false, 80},
    {"a non-option argument ends the scan", {"-d", "run", "-h", "80"}, false, true},
    {"a non-option argument first: nothing is scanned", {"run", "-d"}},
    {"an empty argument ends the scan", {"", "-d"}},
    {"the second character alone selects: -dx", {"-dx"}, false, true},
    {"-debug acts as -d", {"-debug"}, false, true},
    {"-help acts as -h", {"-help", "81"}, false, false, 81},
    {"unknown options and a lone - are skipped", {"-x", "-", "-zz", "-d"}, false, true},
    {"client id cut to 50 characters", {"-i", k60}, false, false, 10000, 1883, k60.substr(0, 50)},
    {"client id up to the first blank", {"-i", "node one"}, false, false, 10000, 1883, "node"},
    {"user name cut to 20, password from the next argument",
     {"-u", k25, "secret", "-d"},
     false,
     true,
     10000,
     1883,
     "",
     k25.substr(0, 20),
     "secret"},
    {"password cut to 50",
     {"-u", "bob", k51},
     false,
     false,
     10000,
     1883,
     "",
     "bob",
     k51.substr(0, 50)},
    {"a value beginning with - is taken: -i -d", {"-i", "-d"}, false, false, 10000, 1883, "-d"},
    {"-u takes two values beginning with -",
     {"-u", "-d", "-h", "-m", "90"},
     false,
     false,
     10000,
     90,
     "",
     "-d",
     "-h"},
    {"a refused port value beginning with - is consumed", {"-h", "-5", "-d"}, false, true},
    {"trailing junk after the number: 80x", {"-h", "80x"}, false, false, 80},
    {"leading blank and plus sign", {"-h", " 81", "-m", "+82"}, false, false, 81, 82},
    {"no number", {"-h", "x80", "-m", "abc"}},
    {"port 0 refused", {"-h", "0"}},
    {"port -1 refused", {"-m", "-1"}},
    {"port 65536 refused", {"-h", "65536", "-m", "70000"}},
    {"port beyond int refused", {"-h", "99999999999"}},
    {"ports 1 and 65535 accepted", {"-h", "1", "-m", "65535"}, false, false, 1, 65535},
    {"-h missing its value at the end", {"-d", "-h"}, false, true},
    {"-m missing its value at the end", {"-d", "-m"}, false, true},
    {"-i missing its value at the end", {"-d", "-i"}, false, true},
    {"-u with one value left: skipped, then the value ends the scan",
     {"-d", "-u", "bob"},
     false,
     true},
    {"-u with nothing left", {"-u"}},
    {"repeated port: the last accepted value counts", {"-h", "81", "-h", "82"}, false, false, 82},
    {"repeated port: a refused value keeps the earlier one",
     {"-h", "81", "-h", "0"},
     false,
     false,
     81},
    {"repeated client id", {"-i", "a", "-i", "b"}, false, false, 10000, 1883, "b"},
    {"an empty client id value leaves the field empty", {"-i", "", "-d"}, false, true},
};

class CommandLineScanTest : public testing::TestWithParam<ScanCase> {};

// The text fields are compared as std::string so the test compares their text.
TEST_P(CommandLineScanTest, GivesTheExpectedOptions) {
  const ScanCase& c = GetParam();
  const CommandLineScan result = scan(c.args);
  EXPECT_EQ(result.show_usage, c.usage);
  EXPECT_EQ(result.options.console_mode, c.console);
  EXPECT_EQ(result.options.http_port, c.http);
  EXPECT_EQ(result.options.mqtt_port, c.mqtt);
  EXPECT_EQ(std::string(result.options.client_id), c.client_id);
  EXPECT_EQ(std::string(result.options.user_name), c.user_name);
  EXPECT_EQ(std::string(result.options.password), c.password);
}

// The index prefix keeps names unique, and every character that is not a letter or digit becomes
// an underscore. Row 1, "-d alone: console mode", is named "1__d_alone__console_mode".
std::string case_name(const testing::TestParamInfo<ScanCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineScanTest, testing::ValuesIn(kCases), case_name);

// The whole text is compared, including the trailing newline.
TEST(UsageLine, ReadsExactly) {
  EXPECT_EQ(usage_line(),
            "Usage: VeltraneCluster [-h <http-port default=10000>] [-m <mqtt-port default=1883>] "
            "[-i <mqtt-clientid>] [-u <username> <password>]\n");
}

}  // namespace
