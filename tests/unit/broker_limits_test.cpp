// BrokerCore with sessions that have no connection, so every QoS 1 message they get is queued and
// can be counted: the per-session subscription index (add, replace, remove, resubscribe), the
// subscription and topic bounds with their SUBACK codes, the queue byte budgets with the count of
// dropped messages, and the bounds read from settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <utility>
#include <boost/asio/io_context.hpp>

#include "broker/broker_limits.h"
#include "broker/mqtt_broker_core.h"
#include "common/setting_table.h"
#include "common/settings.h"

using namespace veltrane;
using namespace veltrane::mqtt;

namespace {

MessagePtr message(const std::string& topic, std::size_t payload_bytes = 1, std::uint8_t qos = 1) {
  auto m = std::make_shared<Message>();
  m->topic = topic;
  m->payload.assign(payload_bytes, 'p');
  m->qos = qos;
  return m;
}

class CoreFixture : public ::testing::Test {
 protected:
  void make(const BrokerLimits& limits) {
    core_ = std::make_unique<BrokerCore>(io_, std::nullopt, limits);
  }
  std::vector<std::uint8_t> subscribe(MqttSession& session,
                                      std::vector<std::pair<std::string, std::uint8_t>> filters) {
    Subscribe packet;
    packet.packet_id = 1;
    packet.filters = std::move(filters);
    return core_->subscribe(session, packet);
  }
  boost::asio::io_context io_;
  std::unique_ptr<BrokerCore> core_;
};

// One step on a session's subscriptions, then how many messages a publish on `topic` queues and
// how many filters the session holds.
struct IndexStep {
  const char* op;  // "sub" or "unsub"
  const char* filter;
  std::uint8_t qos;
  const char* topic;
  std::size_t queued_after_publish;
  std::size_t filters_held;
};

const IndexStep kIndexSteps[] =
    {
        {"sub", "a/+", 1, "a/b", 1, 1},
        {"sub", "a/+", 1, "a/b", 1, 1},    // the same filter again replaces it: still one delivery
        {"sub", "a/#", 1, "a/b", 1, 2},    // two matching filters, one delivery
        {"unsub", "a/+", 0, "a/b", 1, 1},  // "a/#" still matches
        {"unsub", "a/+", 0, "a/b", 1, 1},  // removing what is not held changes nothing
        {"sub", "x", 0, "x", 0, 2},        // QoS 0 is not queued for an absent client
        {"unsub", "a/#", 0, "a/b", 0, 1},
        {"sub", "a/b", 2, "a/b", 1, 2},
        {"unsub", "x", 0, "x", 0, 1},
};

TEST_F(CoreFixture, SubscriptionIndexAddReplaceRemove) {
  make(BrokerLimits());
  MqttSession session("s", false);
  for (const auto& step : kIndexSteps) {
    if (std::string(step.op) == "sub") {
      EXPECT_EQ(subscribe(session, {{step.filter, step.qos}}), std::vector<std::uint8_t>{step.qos});
    } else {
      core_->unsubscribe(session, {step.filter});
    }
    const std::size_t before = session.queued_count();
    core_->route(message(step.topic));
    EXPECT_EQ(session.queued_count() - before, step.queued_after_publish)
        << step.op << " " << step.filter;
    EXPECT_EQ(session.filter_count(), step.filters_held) << step.op << " " << step.filter;
  }
  for (const std::string& filter :
       std::vector<std::string>(session.filters().begin(), session.filters().end())) {
    core_->unsubscribe(session, {filter});
  }
}

TEST_F(CoreFixture, SubscriptionAndTopicBoundsRefuseWithSubackFailure) {
  BrokerLimits limits;
  limits.max_subscriptions_per_client = 3;
  limits.max_topic_length = 16;
  limits.max_topic_levels = 4;
  make(limits);
  MqttSession session("bounded", false);
  const std::vector<std::uint8_t> granted =
      subscribe(session, {{"a", 1},
                          {"a/b/c/d", 1},             // four levels: fine
                          {"a/b/c/d/e", 1},           // five levels
                          {std::string(17, 'x'), 1},  // seventeen bytes
                          {"b", 0},
                          {"a", 2},    // a replacement is not a new one
                          {"c", 1}});  // a fourth filter
  EXPECT_EQ(granted, (std::vector<std::uint8_t>{1, 1, 0x80, 0x80, 0, 2, 0x80}));
  EXPECT_EQ(session.filter_count(), 3u);
  core_->unsubscribe(session, {"b"});
  EXPECT_EQ(subscribe(session, {{"c", 1}}), std::vector<std::uint8_t>{1});
  EXPECT_TRUE(core_->topic_within_limits("bounded", "a/b/c/d"));
  EXPECT_FALSE(core_->topic_within_limits("bounded", "a/b/c/d/e"));
  EXPECT_FALSE(core_->topic_within_limits("bounded", std::string(17, 'x')));
  core_->unsubscribe(session, {"a", "a/b/c/d", "c"});
}

TEST_F(CoreFixture, QueueBudgetDropsTheOldestAndCountsThem) {
  BrokerLimits limits;
  // Room for ten messages of topic "t" and 100-byte payloads per session, fifteen in all.
  const std::size_t each = 1 + 100 + kQueueEntryOverhead;
  limits.max_queued_bytes_per_session = 10 * each;
  limits.max_queued_bytes_total = 15 * each;
  make(limits);
  MqttSession first("first", true);
  MqttSession second("second", true);
  subscribe(first, {{"t", 1}});
  subscribe(second, {{"t", 1}});
  for (int i = 0; i < 12; ++i) core_->route(message("t", 100));
  // Each session keeps at most ten, both together fifteen; the rest is dropped and counted.
  EXPECT_LE(first.queued_count(), 10u);
  EXPECT_LE(second.queued_count(), 10u);
  EXPECT_EQ(first.queued_count() + second.queued_count(), 15u);
  EXPECT_EQ(first.queued_count() + first.dropped_count(), 12u);
  EXPECT_EQ(second.queued_count() + second.dropped_count(), 12u);
  EXPECT_EQ(first.queued_bytes(), first.queued_count() * each);
  // A message larger than a whole session's budget is dropped alone; the queue stays.
  const std::size_t queued = first.queued_count();
  core_->route(message("t", 11 * each));
  EXPECT_EQ(first.queued_count(), queued);
  EXPECT_EQ(first.queued_count() + first.dropped_count(), 13u);
  core_->unsubscribe(first, {"t"});
  core_->unsubscribe(second, {"t"});
}

TEST(BrokerLimitsSettings, TheSettingsTableGivesTheBoundsAndItsDefaultsAreTheBrokers) {
  const auto defaults = read_hub_settings(Settings());
  ASSERT_TRUE(defaults);
  const BrokerLimits from_defaults = BrokerLimits::from_settings(defaults->broker);
  const BrokerLimits built_in;
  EXPECT_EQ(from_defaults.max_topic_length, built_in.max_topic_length);
  EXPECT_EQ(from_defaults.max_topic_levels, built_in.max_topic_levels);
  EXPECT_EQ(from_defaults.max_subscriptions_per_client, built_in.max_subscriptions_per_client);
  EXPECT_EQ(from_defaults.max_retained_messages, built_in.max_retained_messages);
  EXPECT_EQ(from_defaults.max_retained_bytes, built_in.max_retained_bytes);
  EXPECT_EQ(from_defaults.max_queued_bytes_per_session, built_in.max_queued_bytes_per_session);
  EXPECT_EQ(from_defaults.max_queued_bytes_total, built_in.max_queued_bytes_total);
  EXPECT_EQ(from_defaults.max_sessions, built_in.max_sessions);
  EXPECT_EQ(from_defaults.max_sessions_per_address, built_in.max_sessions_per_address);
  EXPECT_EQ(from_defaults.max_subscription_bytes_total, built_in.max_subscription_bytes_total);
  EXPECT_EQ(from_defaults.session_expiry_seconds, built_in.session_expiry_seconds);
  EXPECT_EQ(from_defaults.max_inflight, built_in.max_inflight);
  EXPECT_EQ(from_defaults.connections.reserve, BrokerLimits::kHubReserve);

  const auto read = read_hub_settings(Settings(std::map<std::string, std::string, std::less<>>{
      {"mqtt_max_topic_length", "200"},
      {"mqtt_max_subscriptions_per_client", "50"},
      {"mqtt_max_retained_messages", "7"},
      {"mqtt_max_queued_bytes_per_session", "1048576"},
      {"mqtt_max_queued_bytes_total", "2097152"},
      {"mqtt_max_connections", "9"},
      {"mqtt_max_inflight", "20"},
  }));
  ASSERT_TRUE(read);
  const BrokerLimits limits = BrokerLimits::from_settings(read->broker);
  EXPECT_EQ(limits.max_topic_length, 200u);
  EXPECT_EQ(limits.max_topic_levels, built_in.max_topic_levels);
  EXPECT_EQ(limits.max_subscriptions_per_client, 50u);
  EXPECT_EQ(limits.max_retained_messages, 7u);
  EXPECT_EQ(limits.max_queued_bytes_per_session, 1048576u);
  EXPECT_EQ(limits.max_queued_bytes_total, 2097152u);
  EXPECT_EQ(limits.connections.max_connections, 9u);
  EXPECT_EQ(limits.max_inflight, 20u);
  // Below the queue entry's own count a queue could hold nothing: refused, as any bad value.
  EXPECT_FALSE(read_hub_settings(Settings(std::map<std::string, std::string, std::less<>>{
      {"mqtt_max_queued_bytes_per_session", "63"}})));
  // A window of none would send nothing, one past the largest would let a packet id be in use
  // twice; the largest is taken.
  for (const char* refused : {"0", "4096"}) {
    EXPECT_FALSE(read_hub_settings(
        Settings(std::map<std::string, std::string, std::less<>>{{"mqtt_max_inflight", refused}})))
        << refused;
  }
  const auto largest = read_hub_settings(Settings(std::map<std::string, std::string, std::less<>>{
      {"mqtt_max_inflight", std::to_string(MqttSession::kMaxWindow)}}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(BrokerLimits::from_settings(largest->broker).max_inflight, MqttSession::kMaxWindow);
}

}  // namespace
