// Topic filter validation and matching against a table; the subscription tree must agree with
// the matching rule and deliver once per session at the highest granted QoS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/mqtt_session.h"
#include "broker/mqtt_subscriptions.h"
#include "mqtt/mqtt_topic.h"

using namespace veltrane;

namespace {

struct MatchCase {
  const char* filter;
  const char* topic;
  bool matches;
};

const MatchCase kMatchCases[] = {
    {"a/b", "a/b", true},
    {"a/b", "a/c", false},
    {"a/b", "a/b/c", false},
    {"a/b/c", "a/b", false},
    {"a/+", "a/b", true},
    {"a/+", "a/", true},  // an empty level is a level
    {"a/+", "a", false},
    {"a/+", "a/b/c", false},
    {"+/+", "/b", true},
    {"+", "a", true},
    {"+", "/a", false},
    {"a/#", "a", true},  // "#" includes the parent level
    {"a/#", "a/b/c", true},
    {"a/#", "ab", false},
    {"#", "a/b/c", true},
    {"#", "/", true},
    {"+/b/#", "x/b", true},
    {"+/b/#", "x/c/b", false},
    {"/a", "/a", true},
    {"/a", "a", false},
    {"A/b", "a/b", false},  // case-sensitive
    // Topics starting with "$" are not matched by a leading wildcard.
    {"#", "$SYS/x", false},
    {"+/x", "$SYS/x", false},
    {"$SYS/#", "$SYS/x", true},
    {"$SYS/+", "$SYS/x", true},
    {"$SYS/#", "$SYS", true},
    {"a/$b", "a/$b", true},
    {"a/+", "a/$b", true},  // "$" matters only in the first level
};

TEST(MqttTopic, MatchingTable) {
  for (const auto& c : kMatchCases) {
    EXPECT_EQ(mqtt::topic_matches_filter(c.topic, c.filter), c.matches)
        << "filter " << c.filter << " topic " << c.topic;
  }
}

TEST(MqttTopic, SubscriptionTreeAgreesWithTable) {
  for (const auto& c : kMatchCases) {
    mqtt::SubscriptionTree tree;
    mqtt::MqttSession session("s", false);
    tree.subscribe(c.filter, &session, 1);
    std::vector<mqtt::Subscriber> found;
    tree.match(c.topic, found);
    EXPECT_EQ(found.size(), c.matches ? 1u : 0u) << "filter " << c.filter << " topic " << c.topic;
  }
}

TEST(MqttTopic, FilterValidation) {
  const std::pair<const char*, bool> cases[] = {
      {"a/b", true}, {"#", true},      {"+", true},   {"a/+/c", true}, {"+/+/#", true},
      {"/", true},   {"$SYS/#", true}, {"", false},   {"a#", false},   {"a/#/b", false},
      {"a+", false}, {"a/b+", false},  {"#/", false}, {"++", false},   {"a/##", false},
  };
  for (const auto& [filter, valid] : cases) {
    EXPECT_EQ(mqtt::valid_topic_filter(filter), valid) << filter;
  }
  EXPECT_TRUE(mqtt::valid_topic_name("a/b"));
  EXPECT_FALSE(mqtt::valid_topic_name(""));
  EXPECT_FALSE(mqtt::valid_topic_name("a/+"));
  EXPECT_FALSE(mqtt::valid_topic_name("a/#"));
}

TEST(MqttTopic, OverlappingFiltersGiveOneEntryAtHighestQos) {
  mqtt::SubscriptionTree tree;
  mqtt::MqttSession one("one", false);
  mqtt::MqttSession two("two", false);
  tree.subscribe("a/#", &one, 0);
  tree.subscribe("a/+", &one, 2);
  tree.subscribe("a/b", &one, 1);
  tree.subscribe("#", &two, 1);
  std::vector<mqtt::Subscriber> found;
  tree.match("a/b", found);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& s : found) EXPECT_EQ(s.qos, s.session == &one ? 2 : 1);
  // A subscription made between two messages on one topic counts for the second.
  mqtt::MqttSession three("three", false);
  tree.subscribe("+/b", &three, 0);
  tree.match("a/b", found);
  EXPECT_EQ(found.size(), 3u);
  EXPECT_TRUE(tree.unsubscribe("+/b", &three));

  // Unsubscribing the strongest filter leaves the next one; removing all prunes the branch.
  EXPECT_TRUE(tree.unsubscribe("a/+", &one));
  EXPECT_FALSE(tree.unsubscribe("a/+", &one));
  tree.match("a/b", found);
  for (const auto& s : found) EXPECT_EQ(s.qos, 1) << s.session->client_id();
  EXPECT_TRUE(tree.unsubscribe("a/#", &one));
  EXPECT_TRUE(tree.unsubscribe("a/b", &one));
  EXPECT_TRUE(tree.unsubscribe("#", &two));
  tree.match("a/b", found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
