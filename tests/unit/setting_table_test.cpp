// The settings table: what each value means once read, that a bad value or an unknown key stops
// start-up with one line naming it, and that the manual's settings table (docs/OPERATING.md,
// "Every setting") and the packaged settings file (packaging/veltrane.conf) list the same keys
// with the same defaults as the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/setting_table.h"
#include "common/settings.h"
#include "tests/support/stdout_recorder.h"

using namespace veltrane;

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

TEST(SettingTable, ValuesAreReadByTheirRowsType) {
  const auto read = read_hub_settings(Settings(Values{
      {"https_port", "8443"},
      {"mqtt_max_topic_levels", "65535"},  // the bound itself
      {"stream_admission", "On"},
      {"embedded_broker", "FALSE"},
      {"event_spool", ""},  // empty: the default
      {"tls_cert_file", "/etc/hub/cert.pem"},
      {"publisher_ca_file", ""},  // an optional text set to nothing is set
      {"http_max_connections", "0"},
  }));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->web.https_port, 8443);
  EXPECT_EQ(read->broker.max_topic_levels, 65535);
  EXPECT_TRUE(read->streams.admission);
  EXPECT_FALSE(read->publisher.embedded_broker);
  EXPECT_TRUE(read->publisher.spool);
  EXPECT_EQ(read->tls.cert_file, "/etc/hub/cert.pem");
  EXPECT_EQ(read->publisher.ca_file, "");
  EXPECT_FALSE(read->publisher.servers.has_value());
  EXPECT_EQ(read->web.caps.max_connections, 0);
  EXPECT_FALSE(read->web.caps.max_connections_per_address.has_value());
  // Unset: each row's default.
  EXPECT_EQ(read->web.www_dir, "./www");
  EXPECT_EQ(read->media.stats_max_bytes, 32 * 1024 * 1024);
  EXPECT_EQ(read->broker.sys_interval_seconds, 10);
}

TEST(SettingTable, ABadValueOrAnUnknownKeyStopsWithOneLineNamingIt) {
  const struct {
    Values values;
    const char* line;
  } cases[] = {
      {{{"mqtt_max_topic_levels", "0"}},
       "Setting mqtt_max_topic_levels = \"0\" is not a whole number from 1 to 65535; start-up "
       "stopped."},
      {{{"https_port", "65536"}},
       "Setting https_port = \"65536\" is not a whole number from 0 to 65535; start-up stopped."},
      {{{"media_poll_seconds", "5s"}},
       "Setting media_poll_seconds = \"5s\" is not a whole number from 1 to 300; start-up "
       "stopped."},
      {{{"http_max_connections", "-1"}},
       "Setting http_max_connections = \"-1\" is not a whole number from 0 to 100000000; start-up "
       "stopped."},
      {{{"log_level", "loud"}},
       "Setting log_level = \"loud\" is not a level (error, warning, notice, info, debug) "
       "followed by areas with their own (broker=debug); start-up stopped."},
      {{{"stream_admission", "perhaps"}},
       "Setting stream_admission = \"perhaps\" is not on or off; start-up stopped."},
      {{{"event_spool_max_mb", "1\n2"}},  // an outside value is printed escaped
       "Setting event_spool_max_mb = \"1\\n2\" is not a whole number from 1 to 1048576; start-up "
       "stopped."},
      {{{"mqtt_max_clients", "500"}, {"https_port", "junk"}},  // the unknown key is found first
       "Setting mqtt_max_clients (from the values given) is not known; start-up stopped."},
  };
  for (const auto& c : cases) {
    testing_support::StdoutRecorder recorder;
    EXPECT_FALSE(read_hub_settings(Settings(c.values))) << c.line;
    EXPECT_TRUE(recorder.wait_for_line(c.line, std::chrono::seconds(10))) << c.line;
    const auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].text, c.line);
  }
}

// The text of a file of the source tree.
std::string source_file(const std::string& path) {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingTable, TheManualAndThePackagedFileAgreeWithIt) {
  // The manual: "| `key` | default | meaning |" rows under "## Every setting".
  const std::string manual = source_file("docs/OPERATING.md");
  const auto start = manual.find("\n## Every setting\n");
  ASSERT_NE(start, std::string::npos);
  const std::string section = manual.substr(start, manual.find("\n## ", start + 1) - start);
  std::map<std::string, std::string> documented;
  const std::regex row(R"(\n\| `([a-z0-9_]+)` \| ([^|]*) \|)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
       it != std::sregex_iterator(); ++it) {
    documented[(*it)[1]] = (*it)[2];
  }
  // The packaged file: "#key = default" for each setting left at its default, "key = value" for
  // the ones the package sets.
  const std::string conf = source_file("packaging/veltrane.conf");
  std::map<std::string, std::pair<bool, std::string>> packaged;  // key -> (commented, value)
  const std::regex line(R"((^|\n)(#?)([a-z0-9_]+) =[ ]?([^\n]*))");
  for (auto it = std::sregex_iterator(conf.begin(), conf.end(), line); it != std::sregex_iterator();
       ++it) {
    packaged[(*it)[3]] = {(*it)[2] == "#", (*it)[4]};
  }

  for (const SettingRow& setting : setting_table()) {
    const std::string name(setting.name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(documented.contains(name)) << "missing from the manual's table";
    ASSERT_TRUE(packaged.contains(name)) << "missing from packaging/veltrane.conf";
    // The manual names the default first (in backticks or not), then may explain it; a setting
    // without one says in words what holds instead, never a number.
    std::string shown = documented[name];
    shown.erase(std::remove(shown.begin(), shown.end(), '`'), shown.end());
    if (!setting.fallback.empty()) {
      EXPECT_EQ(shown.substr(0, shown.find(' ')), setting.fallback) << documented[name];
    } else {
      EXPECT_FALSE(!shown.empty() && std::isdigit(static_cast<unsigned char>(shown[0])))
          << documented[name];
    }
    const auto& [commented, value] = packaged[name];
    if (commented) EXPECT_EQ(value, setting.fallback);
  }
  for (const auto& [name, text] : documented) {
    EXPECT_NE(find_setting(name), nullptr) << name << " is in the manual's table but not a setting";
  }
  for (const auto& [name, entry] : packaged) {
    EXPECT_NE(find_setting(name), nullptr) << name << " is in veltrane.conf but not a setting";
  }
}

}  // namespace
