// MqttPublisher in this process against brokers that refuse
// one event by closing the connection right after it, as they do again at every reconnect: the
// running executable's broker with a tight topic-level bound, and mosquitto with a tight packet
// size (with a persistent session, as the hub keeps with external brokers). The refused event is
// set aside after its tries, counted and printed once with its topic; the events after it arrive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "publisher/mqtt_publisher.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_test_clients.h"
#include "tests/support/stdout_recorder.h"
#include "tests/support/test_support.h"

using namespace veltrane;

namespace {

using namespace testing_support;

enum class Refuser { kOwnBrokerTopicLevels, kMosquittoPacketSize };

class PublisherRefusalTest : public ::testing::TestWithParam<Refuser> {};

TEST_P(PublisherRefusalTest, ARefusedEventIsSetAsideAndTheEventsAfterItArrive) {
  const Refuser refuser = GetParam();
  std::unique_ptr<RunningServer> own;
  std::unique_ptr<MosquittoBroker> mosquitto;
  int port = 0;
  std::string refused_topic = "test/next";
  std::string refused_payload = "refused";
  PublisherTarget target;
  if (refuser == Refuser::kOwnBrokerTopicLevels) {
    RunningServer::Options options;
    options.extra_env = {"VELTRANE_MQTT_MAX_TOPIC_LEVELS=4"};
    own = std::make_unique<RunningServer>(options);
    port = own->mqtt_port();
    refused_topic = "test/a/b/c/d\n";  // five levels, and a control character for the line
  } else {
    mosquitto = std::make_unique<MosquittoBroker>("", "", "max_packet_size 1024\n");
    port = mosquitto->port();
    refused_payload = std::string(2000, 'x');
    target.servers = {"tcp://127.0.0.1:" + std::to_string(port)};
    target.persistent_session = true;
  }
  MqttTestSubscriber subscriber(port, "test/#");
  ASSERT_TRUE(subscriber.wait_ready());

  StdoutRecorder recorder;
  MqttPublisher publisher;
  MqttConnectParams params;
  std::memset(&params, 0, sizeof params);
  std::snprintf(params.server_address, sizeof params.server_address, "127.0.0.1:%d", port);
  std::snprintf(params.client_id, sizeof params.client_id, "refusal-under-test");
  ASSERT_EQ(publisher.connect(params, target), 0);
  ASSERT_TRUE(wait_until([&] { return publisher.connected(); }));

  ASSERT_EQ(publisher.publish(refused_topic.c_str(), refused_payload.data(),
                              static_cast<int>(refused_payload.size())),
            0);
  const std::vector<std::string> after = {"one", "two", "three"};
  for (const auto& payload : after) {
    ASSERT_EQ(publisher.publish("test/after", payload.data(), static_cast<int>(payload.size())), 0);
  }
  // Every event after the refused one arrives (at least once: what a lost connection
  // interrupted may come twice), the refused one never.
  const std::set<std::string> expected = {"test/after=one", "test/after=two", "test/after=three"};
  std::set<std::string> received;
  const bool all_arrived = wait_until(
      [&] {
        received.clear();
        for (const auto& m : subscriber.messages()) received.insert(m.topic + "=" + m.payload);
        return received.size() >= expected.size();
      },
      90s);
  EXPECT_TRUE(all_arrived) << "set aside: " << publisher.stats().set_aside;
  EXPECT_EQ(received, expected);
  EXPECT_EQ(publisher.stats().set_aside, 1u);
  EXPECT_GE(publisher.stats().reconnects, static_cast<std::uint64_t>(MqttOutbox::kMaxRefusals));
  const auto lines = recorder.lines_starting("Event on ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string printed =
      refuser == Refuser::kOwnBrokerTopicLevels ? "test/a/b/c/d\\n" : "test/next";
  EXPECT_EQ(lines[0].text, "Event on " + printed +
                               " set aside: the broker closed the connection right after it 3 "
                               "times; the events after it go on");

  // The publisher goes on as ever: a later event arrives at once.
  ASSERT_EQ(publisher.publish("test/later", "later", 5), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto messages = subscriber.messages();
        return std::any_of(messages.begin(), messages.end(),
                           [](const ReceivedMessage& m) { return m.topic == "test/later"; });
      },
      30s));
  publisher.disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    EachClientAndBroker, PublisherRefusalTest,
    ::testing::Values(Refuser::kOwnBrokerTopicLevels, Refuser::kMosquittoPacketSize),
    [](const auto& info) {
      return std::string(info.param == Refuser::kOwnBrokerTopicLevels ? "OwnBroker" : "Mosquitto");
    });

}  // namespace
