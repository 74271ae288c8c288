// Topic rights against tables: which filters lie within which ("every topic the one matches, the
// other matches too", checked here against the matching rule itself on sample topics), which
// patterns a login may hold, how "%u" and "%c" are filled in (never widening a pattern), and what
// one client's rights allow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/mqtt_access.h"
#include "mqtt/mqtt_topic.h"

using namespace veltrane;

namespace {

struct WithinCase {
  const char* filter;
  const char* wider;
  bool within;
};

const WithinCase kWithinCases[] = {
    {"a/b", "a/b", true},      {"a/b", "a/+", true},       {"a/b", "a/#", true},
    {"a", "a/#", true},  // "a/#" matches "a" itself
    {"a/+", "a/+", true},      {"a/+", "a/b", false},      {"a/+", "a/#", true},
    {"a/#", "a/+", false},     {"a/#", "a/#", true},       {"a/#", "#", true},
    {"#", "a/#", false},       {"+/+", "+/#", true},       {"+/b/c", "+/+/c", true},
    {"a/b/c", "a/+", false},   {"a/b", "a/b/c", false},    {"a/b/c", "a/b", false},
    {"a/+/c", "a/b/+", false}, {"$SYS/x", "#", false},  // a wildcard in front leaves "$" topics out
    {"$SYS/x", "+/x", false},  {"$SYS/x", "$SYS/#", true}, {"+/x", "$SYS/x", false},
    {"#", "#", true},          {"a//b", "a/+/b", true},
};

// Sample topics to test the table against the matching rule.
const char* const kTopics[] = {"a",     "a/b",    "a/c",    "a/b/c",   "a/x/c", "a//b", "a/", "b",
                               "x/b/c", "$SYS/x", "$SYS/y", "a/b/c/d", "/",     "x/y",  "b/x"};

TEST(FilterWithin, FollowsTheTable) {
  for (const auto& c : kWithinCases) {
    EXPECT_EQ(mqtt::filter_within(c.filter, c.wider), c.within) << c.filter << " in " << c.wider;
  }
}

TEST(FilterWithin, NeverClaimsATopicTheWiderFilterMisses) {
  for (const auto& c : kWithinCases) {
    if (!c.within) continue;
    for (const char* topic : kTopics) {
      if (mqtt::topic_matches_filter(topic, c.filter)) {
        EXPECT_TRUE(mqtt::topic_matches_filter(topic, c.wider))
            << topic << " matches " << c.filter << " but not " << c.wider;
      }
    }
  }
}

TEST(RightsPattern, OnlyFiltersWithTheTwoPlaceholders) {
  const std::pair<const char*, bool> cases[] = {
      {"rtmp/#", true},        {"media/%u/#", true}, {"clients/%c", true}, {"a/%u-%c/b", true},
      {"$SYS/broker/#", true}, {"#", true},          {"", false},          {"a/#/b", false},
      {"a/b+", false},         {"100%", false},      {"a/%x", false},      {"a/%%u", false},
      {"a\nb", false},         {"a/\x7f", false},
  };
  for (const auto& [pattern, valid] : cases) {
    EXPECT_EQ(mqtt::valid_rights_pattern(pattern), valid) << pattern;
  }
  EXPECT_TRUE(mqtt::valid_rights_pattern(std::string(mqtt::kMaxRightsPatternBytes, 'a')));
  EXPECT_FALSE(mqtt::valid_rights_pattern(std::string(mqtt::kMaxRightsPatternBytes + 1, 'a')));
}

TEST(RightsPattern, FillingInNeverWidens) {
  EXPECT_EQ(mqtt::expand_rights_pattern("media/%u/%c/#", "cam1", "dev-7"), "media/cam1/dev-7/#");
  EXPECT_EQ(mqtt::expand_rights_pattern("plain/+", "cam1", "x"), "plain/+");
  // A value that would add a level or a wildcard, or reach "$" topics, gives nothing.
  for (const char* bad : {"a/b", "+", "#", "x#", "$SYS", ""}) {
    EXPECT_EQ(mqtt::expand_rights_pattern("c/%c/#", "u", bad), "") << bad;
  }
  EXPECT_EQ(mqtt::expand_rights_pattern("plain/#", "u", "a/b"), "plain/#");
}

TEST(TopicRights, PublishAndSubscribeFollowTheFilledInPatterns) {
  auto login = std::make_shared<mqtt::StoredLogin>();
  login->name = "cam1";
  login->id = 7;
  login->revision = 3;
  login->publish = {"media/%u/#", "clients/%c/status"};
  login->subscribe = {"control/%u/+", "rtmp/#"};
  const mqtt::TopicRights rights(login, "dev-9");
  struct Case {
    const char* topic_or_filter;
    bool publish;
    bool subscribe;
  };
  const Case cases[] = {
      {"media/cam1/stats", true, false},
      {"media/cam2/stats", false, false},
      {"clients/dev-9/status", true, false},
      {"clients/dev-8/status", false, false},
      {"control/cam1/restart", false, true},
      {"control/cam1/+", false, true},
      {"control/cam1/#", false, false},
      {"control/+/restart", false, false},
      {"rtmp/play/x", false, true},
      {"rtmp/#", false, true},
      {"#", false, false},
  };
  for (const auto& c : cases) {
    if (mqtt::valid_topic_name(c.topic_or_filter)) {
      EXPECT_EQ(rights.may_publish(c.topic_or_filter), c.publish) << c.topic_or_filter;
    }
    EXPECT_EQ(rights.may_subscribe(c.topic_or_filter), c.subscribe) << c.topic_or_filter;
  }
  // A client id that would widen "%c" gets nothing from that pattern, the rest stays.
  const mqtt::TopicRights widened(login, "+");
  EXPECT_FALSE(widened.may_publish("clients/x/status"));
  EXPECT_TRUE(widened.may_publish("media/cam1/x"));

  mqtt::LoginTable table{{"cam1", login}};
  EXPECT_TRUE(rights.current_in(table));
  EXPECT_EQ(mqtt::rights_grant(&rights), "7\n3");
  auto changed = std::make_shared<mqtt::StoredLogin>(*login);
  changed->revision = 4;
  table["cam1"] = changed;
  EXPECT_FALSE(rights.current_in(table));
  auto recreated = std::make_shared<mqtt::StoredLogin>(*login);
  recreated->id = 8;  // removed and made again: same name and revision, another login
  table["cam1"] = recreated;
  EXPECT_FALSE(rights.current_in(table));
  table.clear();
  EXPECT_FALSE(rights.current_in(table));
  // No rights at all, and the unrestricted client, whose grant is empty.
  const mqtt::TopicRights none;
  EXPECT_FALSE(none.may_publish("a"));
  EXPECT_FALSE(none.may_subscribe("a"));
  EXPECT_NE(mqtt::rights_grant(&none), mqtt::rights_grant(nullptr));
  EXPECT_EQ(mqtt::rights_grant(nullptr), "");
}

}  // namespace
