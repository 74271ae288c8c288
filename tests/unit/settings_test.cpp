// The settings file's parser and the typed reads: what an operator's file means, and how a bad
// value falls back to the default with a line instead of stopping or being half-read.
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

TEST(SettingsValues, IntegersAndFlagsFallBackWhenBad) {
  const Settings settings({{"n", "42"},
                           {"big", "99999999999"},
                           {"junk", "12x"},
                           {"neg", "-1"},
                           {"yes", "On"},
                           {"no", "FALSE"},
                           {"maybe", "perhaps"}});
  EXPECT_EQ(settings.integer("n", 7, 0, 100), 42);
  EXPECT_EQ(settings.integer("big", 7, 0, 100), 7);
  EXPECT_EQ(settings.integer("junk", 7, 0, 100), 7);
  EXPECT_EQ(settings.integer("neg", 7, 0, 100), 7);
  EXPECT_EQ(settings.integer("unset", 7, 0, 100), 7);
  EXPECT_TRUE(settings.flag("yes", false));
  EXPECT_FALSE(settings.flag("no", true));
  EXPECT_TRUE(settings.flag("maybe", true));
  EXPECT_FALSE(settings.text("unset").has_value());
}

}  // namespace
