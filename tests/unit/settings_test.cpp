// The settings file's parser: what an operator's file means, line by line (the typed values are
// the settings table's, tests/unit/setting_table_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"

using namespace veltrane;

namespace {

TEST(SettingsFile, ReadsKeyValueLinesCommentsAndBlanks) {
  const auto content = parse_settings(
      "# the hub\n"
      "  mqtt_max_clients =  500 \r\n"
      "\n"
      "tls_cert_file=/etc/hub/cert.pem\n"
      "empty =\n"
      "mqtt_max_clients = 600\n");
  EXPECT_TRUE(content.problems.empty());
  EXPECT_EQ(content.values.at("mqtt_max_clients"), "600");  // a later line wins
  EXPECT_EQ(content.values.at("tls_cert_file"), "/etc/hub/cert.pem");
  EXPECT_EQ(content.values.at("empty"), "");
}

TEST(SettingsFile, RefusesLinesThatAreNotSettings) {
  const auto content = parse_settings("no equals sign\nUpper = 1\n= 3\nkey-dash = 1\nok = 1\n");
  EXPECT_EQ(content.problems.size(), 4u);
  EXPECT_EQ(content.values.size(), 1u);
}

}  // namespace
