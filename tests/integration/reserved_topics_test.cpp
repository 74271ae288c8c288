// Topics and the client id that belong to the hub, against hostile clients on the real
// executable: only the hub's own publisher (its login made at start) puts messages on rtmp/...,
// nobody but the broker on $SYS/...; refused PUBLISHes are acknowledged (the QoS 2 handshake
// completes) and never forwarded or retained, with one line per episode; wills on those topics
// are dropped; the hub's client id and its reserved user name cannot be taken; -u clients are
// held to the same rules.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

class ReservedTopics : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"-i", "hub-publisher"});
    RunningServer::Options options;
    options.extra_args = std::move(args);
    server_ = std::make_unique<RunningServer>(options);
    ASSERT_TRUE(server_->process().wait_for_output("Successful connection to"))
        << server_->process().output();
  }
  // A real stream event through the web server and the hub's publisher.
  void post_event(const std::string& name) {
    const auto reply =
        raw_exchange(server_->http_port(), post_request("/api/rtmp/stop", "name=" + name));
    ASSERT_NE(reply.response.find("{ \"message\": \"ok\" }"), std::string::npos);
  }
  // The topics of every PUBLISH the client gets until the real event `marker` arrives, which
  // the hub sent after everything else.
  std::vector<std::string> topics_until(MqttTestClient& c, const std::string& marker) {
    std::vector<std::string> topics;
    while (auto p = c.next_of(PacketType::kPublish, 10s)) {
      if (p->qos == 1) c.ack(PacketType::kPuback, p->packet_id);
      if (p->topic == "rtmp/stop/" + marker) return topics;
      topics.push_back(p->topic + "=" + p->payload);
    }
    topics.push_back("(marker never came)");
    return topics;
  }
  // Subscribes to the event topics, to forged $SYS topics, and to one more filter.
  void watch(MqttTestClient& c, const std::string& also) {
    ASSERT_EQ(c.connect("watcher"), 0);
    ASSERT_EQ(c.subscribe("rtmp/#", 1, 1), 1);
    ASSERT_EQ(c.subscribe("$SYS/fake/#", 0, 2), 0);
    ASSERT_EQ(c.subscribe(also, 0, 3), 0);
  }
  int connect(MqttTestClient& c, const std::string& id, std::optional<std::string> user = {},
              std::optional<std::string> password = {}) {
    auto packet = mqtt::client_connect(id);
    packet.user_name = std::move(user);
    packet.password = std::move(password);
    return c.connect(packet);
  }
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ReservedTopics, OnlyTheHubPublishesEventsAndOnlyTheBrokerSys) {
  start({});
  MqttTestClient watcher(server_->mqtt_port());
  watch(watcher, "other/#");

  MqttTestClient forger(server_->mqtt_port());
  ASSERT_EQ(forger.connect("forger"), 0);
  forger.publish("rtmp/play/fake", "qos0");
  forger.publish("rtmp/play/fake", "qos1", 1, 11);
  const auto puback = forger.next_of(PacketType::kPuback);
  ASSERT_TRUE(puback);
  EXPECT_EQ(puback->packet_id, 11);
  forger.publish("rtmp/play/fake", "qos2", 2, 12);
  const auto pubrec = forger.next_of(PacketType::kPubrec);
  ASSERT_TRUE(pubrec);
  EXPECT_EQ(pubrec->packet_id, 12);
  forger.ack(PacketType::kPubrel, 12);
  const auto pubcomp = forger.next_of(PacketType::kPubcomp);
  ASSERT_TRUE(pubcomp);
  EXPECT_EQ(pubcomp->packet_id, 12);
  forger.publish("rtmp/play/fake", "retained", 1, 13, true);
  ASSERT_TRUE(forger.next_of(PacketType::kPuback));
  forger.publish("rtmp", "bare level", 0);
  forger.publish("$SYS/fake/uptime", "forged", 0);
  // Between two refused episodes an allowed PUBLISH: the line comes once per episode.
  forger.publish("other/topic", "allowed", 1, 14);
  ASSERT_TRUE(forger.next_of(PacketType::kPuback));
  forger.publish("rtmp/done/fake", "again", 1, 15);
  ASSERT_TRUE(forger.next_of(PacketType::kPuback));

  post_event("real");
  EXPECT_EQ(topics_until(watcher, "real"), std::vector<std::string>{"other/topic=allowed"});
  // Nothing was retained for a later subscriber either.
  MqttTestClient late(server_->mqtt_port());
  ASSERT_EQ(late.connect("late"), 0);
  ASSERT_EQ(late.subscribe("rtmp/#", 1), 1);
  post_event("second");
  EXPECT_EQ(topics_until(late, "second"), std::vector<std::string>{});

  const std::string out = server_->process().output();
  EXPECT_EQ(count_of(out, "MQTT client forger may not publish on "), 2u) << out;
  EXPECT_NE(out.find("MQTT client forger may not publish on rtmp/play/fake: acknowledged, "
                     "not forwarded\n"),
            std::string::npos)
      << out;
}

TEST_F(ReservedTopics, WillsOnReservedTopicsAreDropped) {
  start({});
  MqttTestClient watcher(server_->mqtt_port());
  watch(watcher, "wills/#");
  const std::pair<std::string, std::string> wills[] = {
      {"rtmp/publish/fake", "rtmp"}, {"$SYS/fake/will", "sys"}, {"wills/fine", "ok"}};
  for (const auto& [topic, id] : wills) {
    MqttTestClient doomed(server_->mqtt_port());
    auto packet = mqtt::client_connect("doomed-" + id);
    packet.has_will = true;
    packet.will_topic = topic;
    packet.will_payload = "will of " + id;
    packet.will_retain = true;
    ASSERT_EQ(doomed.connect(packet), 0);
    // Leaves without DISCONNECT: a will that stands goes out now.
  }
  post_event("after-wills");
  EXPECT_EQ(topics_until(watcher, "after-wills"),
            std::vector<std::string>{"wills/fine=will of ok"});
  const std::string out = server_->process().output();
  EXPECT_NE(out.find("MQTT client doomed-rtmp may not publish on rtmp/publish/fake: its will is "
                     "dropped\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MQTT client doomed-sys may not publish on $SYS/fake/will"),
            std::string::npos);
}

TEST_F(ReservedTopics, TheHubsClientIdAndLoginCannotBeTaken) {
  start({});
  MqttTestClient watcher(server_->mqtt_port());
  ASSERT_EQ(watcher.connect("watcher"), 0);
  ASSERT_EQ(watcher.subscribe("rtmp/#", 1), 1);
  for (int i = 0; i < 5; ++i) {
    MqttTestClient intruder(server_->mqtt_port());
    EXPECT_EQ(connect(intruder, "hub-publisher"), 2);  // identifier rejected
    EXPECT_TRUE(intruder.closed_by_broker());
    MqttTestClient guesser(server_->mqtt_port());
    EXPECT_EQ(connect(guesser, "guesser", "$hub", "0123456789abcdef"), 4);
  }
  // The hub's publisher was never cut off.
  EXPECT_EQ(server_->process().output().find("Connection lost cause"), std::string::npos);
  post_event("still-there");
  EXPECT_EQ(topics_until(watcher, "still-there"), std::vector<std::string>{});
  EXPECT_NE(
      server_->process().output().find("asked for the hub's client id hub-publisher: refused\n"),
      std::string::npos);
}

TEST_F(ReservedTopics, LoggedInClientsFollowTheSameRules) {
  start({"-u", "operator", "pa55"});
  MqttTestClient watcher(server_->mqtt_port());
  ASSERT_EQ(connect(watcher, "watcher", "operator", "pa55"), 0);
  ASSERT_EQ(watcher.subscribe("rtmp/#", 1, 1), 1);
  ASSERT_EQ(watcher.subscribe("other/#", 0, 2), 0);
  MqttTestClient forger(server_->mqtt_port());
  EXPECT_EQ(connect(forger, "forger", "operator", "wrong"), 4);
  MqttTestClient insider(server_->mqtt_port());
  ASSERT_EQ(connect(insider, "insider", "operator", "pa55"), 0);
  MqttTestClient taker(server_->mqtt_port());
  EXPECT_EQ(connect(taker, "hub-publisher", "operator", "pa55"), 2);
  insider.publish("rtmp/play/fake", "from -u", 1, 1);
  ASSERT_TRUE(insider.next_of(PacketType::kPuback));
  insider.publish("other/x", "fine", 0);
  post_event("real");
  EXPECT_EQ(topics_until(watcher, "real"), std::vector<std::string>{"other/x=fine"});
}

}  // namespace
