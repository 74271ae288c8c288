// The broker's bounds against the hostile clients that showed the need for them, on the real
// executable with small bounds set through VELTRANE_* variables: wildcard SUBSCRIBEs over a large
// retained store, too many subscriptions, topics and filters too long or too deep, retained
// messages past the store's bounds, a persistent subscriber's queue past its byte budget, memory
// given back after large retained messages are cleared, and the MQTT 3.1 and 3.1.1 flag rules.
// Every refusal is what MQTT 3.1.1 offers (SUBACK 0x80 or a closed connection) with one line.
// ctest labels: threads
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

// Bytes one queued message of topic "away/t" and a four-digit payload counts (see
// kQueueEntryOverhead): room for exactly 1,000 of them per session.
constexpr int kQueuedMessageCost = 6 + 4 + 64;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The resident memory of a process in bytes, from /proc.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class MqttLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.extra_env = {
        "VELTRANE_MQTT_MAX_TOPIC_LENGTH=64",
        "VELTRANE_MQTT_MAX_TOPIC_LEVELS=8",
        "VELTRANE_MQTT_MAX_SUBSCRIPTIONS_PER_CLIENT=50",
        "VELTRANE_MQTT_MAX_RETAINED_MESSAGES=3000",
        "VELTRANE_MQTT_MAX_RETAINED_BYTES=100000",
        "VELTRANE_MQTT_MAX_QUEUED_BYTES_PER_SESSION=" + std::to_string(1000 * kQueuedMessageCost),
    };
    server_ = std::make_unique<RunningServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static int port() { return server_->mqtt_port(); }
  static std::string output() { return server_->process().output(); }

  static std::unique_ptr<MqttTestClient> client(const std::string& id, bool clean = true) {
    auto c = std::make_unique<MqttTestClient>(port());
    EXPECT_EQ(c->connect(id, clean), 0) << id;
    return c;
  }
  static std::optional<MqttReceived> subscribe(
      MqttTestClient& c, std::vector<std::pair<std::string, std::uint8_t>> filters,
      std::uint16_t packet_id = 1) {
    c.send(mqtt::encode(mqtt::Subscribe{packet_id, std::move(filters)}));
    return c.next_of(PacketType::kSuback);
  }
  // Every retained PUBLISH that comes before the broker answers a PINGREQ.
  static std::set<std::string> retained_topics(MqttTestClient& c) {
    c.send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    std::set<std::string> topics;
    for (;;) {
      const auto got = c.next(10s);
      if (!got || got->type == PacketType::kPingresp) return topics;
      if (got->type == PacketType::kPublish) topics.insert(got->topic);
    }
  }

  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> MqttLimits::server_;

TEST_F(MqttLimits, WildcardSubscribesOverALargeRetainedStoreGetExactlyTheirMatches) {
  // 2,000 retained one-byte messages in one write, then 500 wildcard SUBSCRIBEs in one write.
  auto filler = client("filler");
  // Stores (payload "r") or clears (payload "") every topic, and waits until the broker has them.
  const auto retain_all = [&](const std::string& payload) {
    std::string burst;
    for (int i = 0; i < 2000; ++i) {
      burst += mqtt_publish_bytes("store/" + std::to_string(i % 40) + "/" + std::to_string(i),
                                  payload, 0, 0, true);
    }
    filler->send(burst + mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    return filler->next_of(PacketType::kPingresp).has_value();
  };
  ASSERT_TRUE(retain_all("r"));

  auto hostile = client("retained-walker");
  std::string subscribes;
  for (int i = 0; i < 500; ++i) {
    subscribes += mqtt::encode(
        mqtt::Subscribe{static_cast<std::uint16_t>(i + 1), {{"none/+/" + std::to_string(i), 0}}});
  }
  hostile->send(subscribes);
  // Meanwhile a new client is served, and the hostile one gets all its SUBACKs.
  auto bystander = client("bystander");
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(hostile->next_of(PacketType::kSuback)) << i;

  // The filters that do match deliver exactly their topics; the broker's own "$SYS" topics only
  // to filters that name them.
  auto reader = client("retained-reader");
  ASSERT_TRUE(subscribe(*reader, {{"store/7/+", 0}}));
  std::set<std::string> expected;
  for (int i = 7; i < 2000; i += 40) expected.insert("store/7/" + std::to_string(i));
  EXPECT_EQ(retained_topics(*reader), expected);
  ASSERT_TRUE(subscribe(*reader, {{"+/store/#", 0}}, 2));
  EXPECT_TRUE(retained_topics(*reader).empty());
  ASSERT_TRUE(subscribe(*reader, {{"+/broker/#", 0}}, 3));
  EXPECT_TRUE(retained_topics(*reader).empty());
  ASSERT_TRUE(subscribe(*reader, {{"$SYS/broker/clients/+", 0}}, 4));
  EXPECT_EQ(retained_topics(*reader), (std::set<std::string>{"$SYS/broker/clients/connected",
                                                             "$SYS/broker/clients/disconnected",
                                                             "$SYS/broker/clients/total"}));

  // Clear them again for the other cases (the store is shared).
  ASSERT_TRUE(retain_all(""));
}

TEST_F(MqttLimits, SubscriptionsPastTheBoundGetSubackFailureAndOneLine) {
  auto hostile = client("many-filters");
  std::vector<std::pair<std::string, std::uint8_t>> filters;
  for (int i = 0; i < 60; ++i) filters.emplace_back("f/" + std::to_string(i), 1);
  auto suback = subscribe(*hostile, filters);
  ASSERT_TRUE(suback);
  ASSERT_EQ(suback->codes.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(suback->codes[i], i < 50 ? 1 : 0x80) << i;
  // Again: replacing held filters is fine, new ones are still refused, and no second line.
  suback = subscribe(*hostile, filters, 2);
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->codes[0], 1);
  EXPECT_EQ(suback->codes[59], 0x80);
  // Unsubscribing makes room.
  hostile->send(mqtt::encode(mqtt::Unsubscribe{3, {"f/0", "f/1"}}));
  ASSERT_TRUE(hostile->next_of(PacketType::kUnsuback));
  suback = subscribe(*hostile, {{"f/55", 0}, {"f/56", 0}, {"f/57", 0}}, 4);
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->codes, (std::vector<std::uint8_t>{0, 0, 0x80}));
  EXPECT_TRUE(server_->process().wait_for_output(
      "MQTT client many-filters: more than 50 subscriptions (mqtt_max_subscriptions_per_client), "
      "refused"));
  EXPECT_EQ(count_of(output(), "MQTT client many-filters: more than"), 1u);
}

TEST_F(MqttLimits, LongAndDeepTopicsAreRefused) {
  const pid_t pid = server_->process().pid();
  const std::size_t before = resident_bytes(pid);
  // Eight clients, each one SUBSCRIBE of 15 filters of 65,000 bytes with distinct first levels.
  std::vector<std::unique_ptr<MqttTestClient>> hostile;
  for (int c = 0; c < 8; ++c) {
    hostile.push_back(client("deep-" + std::to_string(c)));
    std::vector<std::pair<std::string, std::uint8_t>> filters;
    for (int f = 0; f < 15; ++f) {
      std::string filter = std::to_string(c * 100 + f);
      while (filter.size() < 65000) filter += "/x";
      filters.emplace_back(filter, 0);
    }
    const auto suback = subscribe(*hostile.back(), filters);
    ASSERT_TRUE(suback) << c;
    EXPECT_EQ(suback->codes, std::vector<std::uint8_t>(15, 0x80)) << c;
  }
  EXPECT_LT(resident_bytes(pid), before + 64 * 1024 * 1024);
  EXPECT_TRUE(server_->process().wait_for_output(
      "MQTT client deep-7: topic filter over 64 bytes or 8 levels (mqtt_max_topic_length, "
      "mqtt_max_topic_levels), refused"));
  EXPECT_EQ(count_of(output(), "MQTT client deep-0: topic filter over"), 1u);

  // At the bounds a filter is taken; one level more or one byte more is not.
  auto edge = client("edge");
  const auto suback = subscribe(*edge, {{"1/2/3/4/5/6/7/8", 0},
                                        {"1/2/3/4/5/6/7/8/9", 0},
                                        {std::string(64, 'a'), 0},
                                        {std::string(65, 'a'), 0}});
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->codes, (std::vector<std::uint8_t>{0, 0x80, 0, 0x80}));

  // A PUBLISH or a will on such a topic closes the connection: MQTT 3.1.1 has no other answer.
  auto publisher = client("deep-publisher");
  publisher->publish("1/2/3/4/5/6/7/8/9", "deep");
  EXPECT_TRUE(publisher->closed_by_broker());
  MqttTestClient with_will(port());
  auto connect = mqtt::client_connect("deep-will");
  connect.has_will = true;
  connect.will_topic = std::string(65, 'w');
  connect.will_payload = "gone";
  EXPECT_EQ(with_will.connect(connect), -1);
  EXPECT_TRUE(with_will.closed_by_broker());
  EXPECT_TRUE(server_->process().wait_for_output("MQTT client deep-will: topic over 64 bytes"));
  EXPECT_TRUE(server_->process().wait_for_output("MQTT client deep-publisher: topic over 64"));
}

TEST_F(MqttLimits, StreamEventsWhoseTopicTheBrokerWouldRefuseAreRefused) {
  // rtmp/play/<name> within 64 bytes and 8 levels is published; past either it is refused with
  // the reason, before it could reach the publisher.
  const std::string refused =
      api_message_bytes("400 Bad Request",
                        "[name] makes a topic the broker refuses: at most 64 bytes and 8 levels "
                        "(mqtt_max_topic_length, mqtt_max_topic_levels)");
  const std::string ok = api_message_bytes("200 OK", "ok");
  const struct {
    std::string name;
    std::string reply;
  } cases[] = {
      {"a%2Fb%2Fc%2Fd%2Fe%2Ff", ok},           // 8 levels in all
      {"a%2Fb%2Fc%2Fd%2Fe%2Ff%2Fg", refused},  // 9
      {std::string(54, 'n'), ok},              // 64 bytes
      {std::string(55, 'n'), refused},         // 65
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_exchange(server_->http_port(),
                           post_request("/api/rtmp/play", "name=" + c.name + "&clientid=1"))
                  .response,
              c.reply)
        << c.name;
  }
}

TEST_F(MqttLimits, AClientIdCannotForgeALogLine) {
  // A client id with a line end and a line of its own; a filter past the bounds makes the
  // broker print a line naming the client.
  const std::string forged = "Successful connection to 6.6.6.6:1883";
  auto hostile = client("x\n" + forged + "\r\x1b[2K\xe2\x80\xae");
  const auto suback = subscribe(*hostile, {{std::string(65, 'f'), 0}});
  ASSERT_TRUE(suback);
  EXPECT_TRUE(server_->process().wait_for_output(
      "MQTT client x\\n" + forged + "\\r\\x1b[2K\\u{202e}: topic filter over 64 bytes"));
  std::istringstream lines(output());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST_F(MqttLimits, RetainedPastTheStoreBoundsIsForwardedButNotKept) {
  auto watcher = client("retained-watcher");
  ASSERT_TRUE(subscribe(*watcher, {{"big/#", 0}}));
  auto pub = client("retained-pub");
  // 100,000 bytes in all: nine messages of 10,000 bytes fit, the tenth and later do not.
  const std::string payload(10000, 'r');
  for (int i = 0; i < 12; ++i) pub->publish("big/" + std::to_string(i), payload, 0, 0, true);
  for (int i = 0; i < 12; ++i) {
    const auto got = watcher->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->topic, "big/" + std::to_string(i));
  }
  auto late = client("retained-late");
  ASSERT_TRUE(subscribe(*late, {{"big/#", 0}}));
  EXPECT_EQ(retained_topics(*late).size(), 9u);
  EXPECT_TRUE(server_->process().wait_for_output(
      "MQTT retained store full (3000 messages, 100000 bytes: mqtt_max_retained_messages, "
      "mqtt_max_retained_bytes): retained messages are forwarded but not kept"));
  EXPECT_EQ(count_of(output(), "MQTT retained store full"), 1u);
  for (int i = 0; i < 12; ++i) pub->publish("big/" + std::to_string(i), "", 0, 0, true);
  pub->send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
  ASSERT_TRUE(pub->next_of(PacketType::kPingresp));
  auto empty = client("retained-empty");
  ASSERT_TRUE(subscribe(*empty, {{"big/#", 0}}));
  EXPECT_TRUE(retained_topics(*empty).empty());
}

TEST_F(MqttLimits, PersistentQueueKeepsItsByteBudgetAndDropsTheOldest) {
  {
    auto sub = client("away", false);
    ASSERT_EQ(sub->subscribe("away/t", 1), 1);
    sub->disconnect();
  }
  auto pub = client("away-pub");
  pub->publish("away/t", "qos0 is not kept");
  const int total = 1010;  // ten more than the budget holds
  char payload[8];
  for (int i = 0; i < total; ++i) {
    std::snprintf(payload, sizeof payload, "%04d", i);
    pub->publish("away/t", payload, 1, static_cast<std::uint16_t>(i + 1));
  }
  for (int i = 0; i < total; ++i) ASSERT_TRUE(pub->next_of(PacketType::kPuback)) << i;
  const std::string line = "MQTT client away: message queue full (" +
                           std::to_string(1000 * kQueuedMessageCost) +
                           " bytes), dropping the oldest messages";
  EXPECT_TRUE(server_->process().wait_for_output(line));
  EXPECT_EQ(count_of(output(), "MQTT client away: message queue full"), 1u);

  MqttTestClient back(port());
  back.send(mqtt::encode(mqtt::client_connect("away", false)));
  ASSERT_TRUE(back.next());
  // The oldest ten were dropped.
  for (int i = 10; i < total; ++i) {
    const auto got = back.next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    std::snprintf(payload, sizeof payload, "%04d", i);
    ASSERT_EQ(got->payload, payload);
    back.ack(PacketType::kPuback, got->packet_id);
  }
  back.disconnect();
}

TEST_F(MqttLimits, Mqtt31FlagsAreFreeAndTheConnectReservedBitCloses) {
  const auto connect31 = [](const std::string& id, bool clean) {
    auto packet = mqtt::client_connect(id, clean);
    packet.protocol_name = "MQIsdp";
    packet.protocol_level = 3;
    return packet;
  };
  {  // A 3.1 client leaves a QoS 2 release pending, then resumes and sends PUBREL with DUP.
    MqttTestClient first(port());
    ASSERT_EQ(first.connect(connect31("old-qos2", false)), 0);
    first.publish("old/t", "m", 2, 7);
    const auto pubrec = first.next_of(PacketType::kPubrec);
    ASSERT_TRUE(pubrec);
  }
  MqttTestClient again(port());
  ASSERT_EQ(again.connect(connect31("old-qos2", false)), 0);
  again.send(std::string{'\x6A', '\x02', '\x00', '\x07'});  // PUBREL, DUP and QoS 1 set
  const auto pubcomp = again.next_of(PacketType::kPubcomp);
  ASSERT_TRUE(pubcomp);
  EXPECT_EQ(pubcomp->packet_id, 7);
  // SUBSCRIBE and UNSUBSCRIBE with DUP set are taken from a 3.1 client too.
  std::string subscribe = mqtt::encode(mqtt::Subscribe{8, {{"old/t", 1}}});
  subscribe[0] = '\x8A';
  again.send(subscribe);
  ASSERT_TRUE(again.next_of(PacketType::kSuback));
  std::string unsubscribe = mqtt::encode(mqtt::Unsubscribe{9, {"old/t"}});
  unsubscribe[0] = '\xAA';
  again.send(unsubscribe);
  ASSERT_TRUE(again.next_of(PacketType::kUnsuback));
  again.disconnect();

  {  // The same PUBREL from a 3.1.1 client closes its connection.
    auto modern = client("new-qos2");
    modern->send(std::string{'\x6A', '\x02', '\x00', '\x07'});
    EXPECT_TRUE(modern->closed_by_broker());
  }
  {  // A 3.1.1 CONNECT with the reserved flag bit set: no CONNACK, closed.
    MqttTestClient reserved(port());
    std::string bytes = mqtt::encode(mqtt::client_connect("reserved-bit"));
    bytes[9] = static_cast<char>(bytes[9] | 0x01);  // the connect flags byte
    reserved.send(bytes);
    EXPECT_FALSE(reserved.next(1s).has_value());
    EXPECT_TRUE(reserved.closed_by_broker());
  }
}

// With the default bounds: 200 retained messages of 1 MiB take about 200 MB, and clearing them
// gives the memory back to the system.
TEST(MqttLimitsMemory, ClearedRetainedMessagesGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says "
                  "nothing there";
#endif
  // The retained store's own memory: the broker's log (and its compaction, which holds an image
  // of what it keeps for a while) is left out.
  RunningServer::Options options;
  options.extra_env = {"VELTRANE_MQTT_PERSISTENCE=off"};
  RunningServer server(options);
  const pid_t pid = server.process().pid();
  MqttTestClient pub(server.mqtt_port());
  ASSERT_EQ(pub.connect("big-retainer"), 0);
  const std::size_t before = resident_bytes(pid);
  const std::string payload(1024 * 1024 - 64, 'm');
  for (int i = 0; i < 200; ++i) {
    pub.publish("mem/" + std::to_string(i), payload, 1, static_cast<std::uint16_t>(i + 1), true);
    ASSERT_TRUE(pub.next_of(PacketType::kPuback)) << i;
  }
  const std::size_t full = resident_bytes(pid);
  EXPECT_GT(full, before + 150 * 1024 * 1024);
  for (int i = 0; i < 200; ++i) pub.publish("mem/" + std::to_string(i), "", 0, 0, true);
  EXPECT_TRUE(wait_until([&] { return resident_bytes(pid) < before + 32 * 1024 * 1024; }, 20s))
      << "before " << before << ", full " << full << ", now " << resident_bytes(pid);
}

}  // namespace
