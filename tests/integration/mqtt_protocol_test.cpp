// The broker's MQTT 3.1.1 protocol rules, driven with raw sockets against the real executable:
// CONNECT rules and return codes, takeover, subscriptions and matching, QoS 0/1/2 both ways,
// the in-flight window and DUP resend, retained and will messages, persistent sessions,
// keep-alive, slow consumers and malformed input.
// ctest labels: threads
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "broker/mqtt_session.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

// The in-flight window the suite's broker runs with (mqtt_max_inflight; not the default, so that
// the setting is seen to hold), and the span of packet ids it allows.
constexpr int kWindow = 100;
constexpr int kSpan = static_cast<int>(mqtt::MqttSession::kSpanWindows) * kWindow;

class MqttProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.extra_env = {"VELTRANE_MQTT_MAX_INFLIGHT=" + std::to_string(kWindow)};
    server_ = std::make_unique<RunningServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static int port() { return server_->mqtt_port(); }

  // A connected client with a fresh session.
  static std::unique_ptr<MqttTestClient> client(const std::string& id, bool clean = true,
                                                std::uint16_t keep_alive = 60) {
    auto c = std::make_unique<MqttTestClient>(port());
    EXPECT_EQ(c->connect(id, clean, keep_alive), 0) << id;
    return c;
  }
  // The broker still answers PINGREQ on a new connection.
  static bool broker_alive() {
    MqttTestClient c(port());
    if (c.connect("alive-check") != 0) return false;
    c.send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    const auto reply = c.next();
    return reply && reply->type == PacketType::kPingresp;
  }

  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> MqttProtocol::server_;

TEST_F(MqttProtocol, ConnectRulesAndReturnCodes) {
  {  // The first packet must be CONNECT: a PINGREQ first gets nothing and closes the connection.
    MqttTestClient c(port());
    c.send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    EXPECT_FALSE(c.next(1s).has_value());
    EXPECT_TRUE(c.closed_by_broker());
  }
  {  // A second CONNECT closes the connection.
    auto c = client("twice");
    c->send(mqtt::encode(mqtt::client_connect("twice")));
    EXPECT_TRUE(c->closed_by_broker());
  }
  {  // An unsupported level of a known protocol: CONNACK 1, then close.
    MqttTestClient c(port());
    auto packet = mqtt::client_connect("level5");
    packet.protocol_level = 5;
    EXPECT_EQ(c.connect(packet), 1);
    EXPECT_TRUE(c.closed_by_broker());
  }
  {  // An unknown protocol name: closed without CONNACK.
    MqttTestClient c(port());
    auto packet = mqtt::client_connect("name");
    packet.protocol_name = "MQTX";
    EXPECT_EQ(c.connect(packet), -1);
    EXPECT_TRUE(c.closed_by_broker());
  }
  {  // MQTT 3.1 ("MQIsdp", level 3) is accepted.
    MqttTestClient c(port());
    auto packet = mqtt::client_connect("old-client");
    packet.protocol_name = "MQIsdp";
    packet.protocol_level = 3;
    EXPECT_EQ(c.connect(packet), 0);
  }
  {  // Empty client id: generated with clean session 1, refused (2) with clean session 0.
    MqttTestClient accepted(port());
    EXPECT_EQ(accepted.connect("", true), 0);
    EXPECT_EQ(accepted.subscribe("gen/x", 0), 0);
    MqttTestClient refused(port());
    EXPECT_EQ(refused.connect("", false), 2);
    EXPECT_TRUE(refused.closed_by_broker());
  }
  {  // Session present: 0 for a new or clean session, 1 when a persistent one is resumed.
    MqttTestClient first(port());
    first.send(mqtt::encode(mqtt::client_connect("present", false)));
    auto ack = first.next();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
    first.disconnect();
    EXPECT_TRUE(first.closed_by_broker());
    MqttTestClient second(port());
    second.send(mqtt::encode(mqtt::client_connect("present", false)));
    ack = second.next();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->session_present);
    second.disconnect();
    MqttTestClient clean(port());
    clean.send(mqtt::encode(mqtt::client_connect("present", true)));
    ack = clean.next();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
  }
}

TEST_F(MqttProtocol, SilentConnectionIsClosedAfterTenSeconds) {
  MqttTestClient silent(port());
  MqttTestClient partial(port());
  partial.send(std::string("\x10\x20\x00\x04MQ", 6));  // a CONNECT that never completes
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_broker(15s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 13s);
  EXPECT_TRUE(partial.closed_by_broker(3s));
}

TEST_F(MqttProtocol, SameClientIdTakesOverAndClosesTheOlderConnection) {
  auto watcher = client("takeover-watcher");
  ASSERT_EQ(watcher->subscribe("takeover/will", 0), 0);
  MqttTestClient older(port());
  auto packet = mqtt::client_connect("takeover");
  packet.has_will = true;
  packet.will_topic = "takeover/will";
  packet.will_payload = "older gone";
  ASSERT_EQ(older.connect(packet), 0);
  auto newer = client("takeover");
  EXPECT_TRUE(older.closed_by_broker());
  const auto will = watcher->next_of(PacketType::kPublish);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "older gone");
  EXPECT_EQ(newer->subscribe("takeover/x", 1), 1);  // the newer one goes on working
}

TEST_F(MqttProtocol, SubscribeUnsubscribeAndFilterValidation) {
  auto sub = client("sub-rules");
  mqtt::Subscribe request;
  request.packet_id = 42;
  request.filters = {{"rules/+/x", 1}, {"rules/#/bad", 0}, {"rules/a+", 0}, {"rules/all/#", 2}};
  sub->send(mqtt::encode(request));
  const auto suback = sub->next();
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->type, PacketType::kSuback);
  EXPECT_EQ(suback->packet_id, 42);
  EXPECT_EQ(suback->codes, (std::vector<std::uint8_t>{1, 0x80, 0x80, 2}));

  auto pub = client("pub-rules");
  pub->publish("rules/q/x", "one");
  auto got = sub->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "rules/q/x");
  EXPECT_EQ(got->payload, "one");

  mqtt::Unsubscribe un;
  un.packet_id = 43;
  un.filters = {"rules/+/x", "never/subscribed"};
  sub->send(mqtt::encode(un));
  const auto unsuback = sub->next();
  ASSERT_TRUE(unsuback);
  EXPECT_EQ(unsuback->type, PacketType::kUnsuback);
  EXPECT_EQ(unsuback->packet_id, 43);
  pub->publish("rules/q/x", "two");
  pub->publish("rules/all/z", "three");
  got = sub->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "three");  // "two" matched only the removed filter
}

TEST_F(MqttProtocol, DollarTopicsAndOverlappingSubscriptions) {
  auto wild = client("dollar-wild");
  ASSERT_EQ(wild->subscribe("#", 0), 0);
  ASSERT_EQ(wild->subscribe("+/info", 0, 2), 0);
  auto sys = client("dollar-sys");
  ASSERT_EQ(sys->subscribe("$SYS/#", 0), 0);
  auto pub = client("dollar-pub");
  pub->publish("$SYS/info", "system");
  pub->publish("plain/info", "plain");
  // The "#" and "+/info" subscriber sees the plain topic once and never a "$" topic, neither the
  // broker's retained status nor the client's attempt.
  auto got = wild->next_of(PacketType::kPublish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "plain/info");
  EXPECT_FALSE(wild->next_of(PacketType::kPublish, 500ms).has_value());
  // "$SYS/#" gets the broker's status, and never what a client published there.
  int status_messages = 0;
  while ((got = sys->next_of(PacketType::kPublish, 500ms))) {
    EXPECT_EQ(got->topic.rfind("$SYS/broker/", 0), 0u) << got->topic;
    ++status_messages;
  }
  EXPECT_GT(status_messages, 0);

  // Overlapping filters: one copy at the highest granted QoS (capped by the message's).
  auto over = client("overlap");
  ASSERT_EQ(over->subscribe("ov/#", 0, 1), 0);
  ASSERT_EQ(over->subscribe("ov/+", 2, 2), 2);
  ASSERT_EQ(over->subscribe("ov/x", 1, 3), 1);
  pub->publish("ov/x", "q1", 1, 7);
  got = over->next_of(PacketType::kPublish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 1);
  over->ack(PacketType::kPuback, got->packet_id);
  EXPECT_FALSE(over->next_of(PacketType::kPublish, 500ms).has_value());
}

TEST_F(MqttProtocol, QosLevelsInBothDirections) {
  auto sub2 = client("qos-sub2");
  ASSERT_EQ(sub2->subscribe("qos/t", 2), 2);
  auto sub1 = client("qos-sub1");
  ASSERT_EQ(sub1->subscribe("qos/t", 1), 1);
  auto pub = client("qos-pub");

  // QoS 1 from the client: PUBACK with its id.
  pub->publish("qos/t", "one", 1, 11);
  auto ack = pub->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, PacketType::kPuback);
  EXPECT_EQ(ack->packet_id, 11);
  auto got = sub1->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 1);
  EXPECT_NE(got->packet_id, 0);
  sub1->ack(PacketType::kPuback, got->packet_id);
  got = sub2->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 1);  // the lower of the message's and the granted QoS
  sub2->ack(PacketType::kPuback, got->packet_id);

  // QoS 2 from the client, sent twice before PUBREL: routed exactly once.
  pub->publish("qos/t", "two", 2, 12);
  ack = pub->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, PacketType::kPubrec);
  EXPECT_EQ(ack->packet_id, 12);
  mqtt::Publish again;
  again.topic = "qos/t";
  again.payload = "two";
  again.qos = 2;
  again.packet_id = 12;
  again.dup = true;
  pub->send(mqtt::encode(again));
  ack = pub->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, PacketType::kPubrec);
  pub->ack(PacketType::kPubrel, 12);
  ack = pub->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, PacketType::kPubcomp);
  EXPECT_EQ(ack->packet_id, 12);

  // QoS 2 to the subscriber: PUBLISH, PUBREC, PUBREL, PUBCOMP; only one copy.
  got = sub2->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 2);
  EXPECT_EQ(got->payload, "two");
  sub2->ack(PacketType::kPubrec, got->packet_id);
  const auto rel = sub2->next();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->type, PacketType::kPubrel);
  EXPECT_EQ(rel->packet_id, got->packet_id);
  sub2->ack(PacketType::kPubcomp, got->packet_id);
  EXPECT_FALSE(sub2->next(500ms).has_value());
  got = sub1->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 1);
  sub1->ack(PacketType::kPuback, got->packet_id);
  EXPECT_FALSE(sub1->next(300ms).has_value());

  // QoS 0 stays QoS 0 for a QoS 2 subscription.
  pub->publish("qos/t", "zero");
  got = sub2->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 0);
}

TEST_F(MqttProtocol, InflightWindowAndDupResendOnPersistentReconnect) {
  constexpr int window = kWindow;
  auto pub = client("window-pub");
  std::vector<std::uint16_t> first_ids;
  {
    auto sub = client("window-sub", false);
    ASSERT_EQ(sub->subscribe("window/t", 1), 1);
    for (int i = 0; i < window + 10; ++i)
      pub->publish("window/t", std::to_string(i), 1, static_cast<std::uint16_t>(i + 1));
    for (int i = 0; i < window; ++i) {
      const auto got = sub->next_of(PacketType::kPublish);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->payload, std::to_string(i));
      EXPECT_FALSE(got->dup);
      first_ids.push_back(got->packet_id);
    }
    // A full window unacknowledged: nothing more until one is acknowledged.
    EXPECT_FALSE(sub->next(500ms).has_value());
    sub->ack(PacketType::kPuback, first_ids[0]);
    const auto got = sub->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, std::to_string(window));
    first_ids.erase(first_ids.begin());
    first_ids.push_back(got->packet_id);
  }  // the connection drops without DISCONNECT
  MqttTestClient again(port());
  again.send(mqtt::encode(mqtt::client_connect("window-sub", false)));
  const auto connack = again.next();
  ASSERT_TRUE(connack);
  EXPECT_TRUE(connack->session_present);
  // The window's unacknowledged come again with DUP and their ids, then the rest.
  for (int i = 0; i < window; ++i) {
    const auto got = again.next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    EXPECT_TRUE(got->dup);
    EXPECT_EQ(got->packet_id, first_ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(got->payload, std::to_string(i + 1));
    again.ack(PacketType::kPuback, got->packet_id);
  }
  for (int i = window + 1; i < window + 10; ++i) {
    const auto got = again.next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    EXPECT_FALSE(got->dup);
    EXPECT_EQ(got->payload, std::to_string(i));
    again.ack(PacketType::kPuback, got->packet_id);
  }
}

// Publishes count QoS 1 messages "<first>", "<first + 1>", ... on topic, in few writes; the
// PUBACKs that came are read and dropped, so that they never fill the publisher's socket.
void publish_numbered(MqttTestClient& pub, const std::string& topic, int first, int count) {
  std::string burst;
  for (int i = first; i < first + count; ++i) {
    burst +=
        mqtt_publish_bytes(topic, std::to_string(i), 1, static_cast<std::uint16_t>(i % 60000 + 1));
    if (burst.size() > 64 * 1024) {
      pub.send(burst);
      burst.clear();
    }
  }
  pub.send(burst);
  char drain[64 * 1024];
  while (recv(pub.fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}

// Acknowledgements in any order free their places in the window; a repeated one, one of the
// wrong kind and one for an id never sent free nothing.
TEST_F(MqttProtocol, AcknowledgementsInAnyOrderAndRepeatedOnes) {
  constexpr int window = kWindow;
  auto sub = client("order-sub");
  ASSERT_EQ(sub->subscribe("order/t", 1), 1);
  auto pub = client("order-pub");
  publish_numbered(*pub, "order/t", 0, window);
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < window; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i));
    ids.push_back(got->packet_id);
  }
  // All but the oldest, newest first: window - 1 places are free, behind the unacknowledged one.
  for (int i = window - 1; i >= 1; --i)
    sub->ack(PacketType::kPuback, ids[static_cast<std::size_t>(i)]);
  publish_numbered(*pub, "order/t", window, window);
  for (int i = window; i < 2 * window - 1; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i));
    ids.push_back(got->packet_id);
  }
  EXPECT_FALSE(sub->next_of(PacketType::kPublish, 300ms).has_value());
  // None of these frees a place.
  sub->ack(PacketType::kPuback, ids[5]);  // already acknowledged
  sub->ack(PacketType::kPubrec, ids[0]);  // a QoS 2 step for a QoS 1 message
  sub->ack(PacketType::kPubcomp, ids[0]);
  sub->ack(PacketType::kPuback, static_cast<std::uint16_t>(ids.back() + 1));  // never sent
  sub->ack(PacketType::kPuback, 0);
  EXPECT_FALSE(sub->next_of(PacketType::kPublish, 300ms).has_value());
  sub->ack(PacketType::kPuback, ids[0]);
  const auto last = sub->next_of(PacketType::kPublish);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, std::to_string(2 * window - 1));
  EXPECT_TRUE(broker_alive());
}

// Packet ids run up to 65535 and start again at 1, never 0, every message arrives in order, and
// every acknowledgement settles its own message: after the last, a reconnect finds nothing to
// send again.
TEST_F(MqttProtocol, PacketIdsWrapAroundInOneSession) {
  constexpr int window = kWindow;
  constexpr int total = 65535 + 2 * window;
  auto pub = client("wrap-pub");
  int received = 0;
  std::uint16_t previous = 0;
  {
    auto sub = client("wrap-sub", false);
    ASSERT_EQ(sub->subscribe("wrap/t", 1), 1);
    std::string acks;
    for (int sent = 0; sent < total; sent += window) {
      publish_numbered(*pub, "wrap/t", sent, std::min(window, total - sent));
      acks.clear();
      for (; received < std::min(sent + window, total); ++received) {
        const auto got = sub->next_of(PacketType::kPublish);
        ASSERT_TRUE(got) << received;
        ASSERT_EQ(got->payload, std::to_string(received));
        ASSERT_EQ(got->packet_id, previous == 65535 ? 1 : previous + 1) << received;
        previous = got->packet_id;
        acks += mqtt::encode(mqtt::Ack{PacketType::kPuback, got->packet_id});
      }
      // Half the acknowledgements of the batch in reverse order, as a client may send them.
      const std::size_t half = acks.size() / 8 * 4;
      std::string reordered;
      for (std::size_t at = half; at >= 4; at -= 4) reordered += acks.substr(at - 4, 4);
      sub->send(reordered + acks.substr(half));
    }
    EXPECT_EQ(previous, (total - 1) % 65535 + 1);
    sub->send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    ASSERT_TRUE(sub->next_of(PacketType::kPingresp));  // every acknowledgement was read
  }                                                    // the connection drops without DISCONNECT
  MqttTestClient again(port());
  again.send(mqtt::encode(mqtt::client_connect("wrap-sub", false)));
  const auto connack = again.next();
  ASSERT_TRUE(connack);
  EXPECT_TRUE(connack->session_present);
  EXPECT_FALSE(again.next_of(PacketType::kPublish, 300ms).has_value());
}

// A client that leaves its oldest message unacknowledged and acknowledges the rest gets a bounded
// number of packet ids more, then waits; nothing is lost, and acknowledging the old one lets the
// rest come.
TEST_F(MqttProtocol, OneMessageLeftUnacknowledgedHoldsUpAfterABoundedSpan) {
  constexpr int window = kWindow;
  constexpr int span = kSpan;
  auto sub = client("span-sub");
  ASSERT_EQ(sub->subscribe("span/t", 1), 1);
  auto pub = client("span-pub");
  publish_numbered(*pub, "span/t", 0, span + window);
  std::uint16_t oldest = 0;
  std::string acks;
  for (int i = 0; i < span; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i));
    if (i == 0) {
      oldest = got->packet_id;
    } else {
      acks += mqtt::encode(mqtt::Ack{PacketType::kPuback, got->packet_id});
    }
    if (i % 50 == 49) {
      sub->send(acks);
      acks.clear();
    }
  }
  sub->send(acks);
  EXPECT_FALSE(sub->next_of(PacketType::kPublish, 500ms).has_value());
  sub->ack(PacketType::kPuback, oldest);
  for (int i = span; i < span + window; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i));
    sub->ack(PacketType::kPuback, got->packet_id);
  }
}

// A QoS 1 subscriber that does not read: its messages stop entering the window once about a
// mebibyte waits unwritten, and wait in its queue; as it reads, the written ones make room for
// the window to fill, and its acknowledgements let the rest come, in order, nothing lost.
TEST_F(MqttProtocol, QosOneForAClientThatDoesNotReadWaitsInItsQueue) {
  auto sub = client("unread-sub");
  ASSERT_EQ(sub->subscribe("unread/t", 1), 1);
  auto pub = client("unread-pub");
  // Half again a window of messages so large that the window's bytes are more than the sockets
  // take (the kernel's largest send buffer and what the reader's takes) and a mebibyte more.
  constexpr int kMessages = kWindow * 3 / 2;
  std::size_t send_buffer_max = 4 * 1024 * 1024;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    if (wmem >> least >> initial >> send_buffer_max) {
    }
  }
  const std::string padding(
      std::max<std::size_t>(64 * 1024, (send_buffer_max + 3 * 1024 * 1024) / kWindow), 'u');
  char drain[64 * 1024];
  for (int i = 0; i < kMessages; ++i) {
    pub->publish("unread/t", std::to_string(i) + " " + padding, 1,
                 static_cast<std::uint16_t>(i + 1));
    while (recv(pub->fd(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  pub->send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
  ASSERT_TRUE(pub->next_of(PacketType::kPingresp));  // every message was routed

  const std::string admin = login_session(server_->http_port(), "admin", kTestAdminDigest);
  ASSERT_FALSE(admin.empty());
  const auto field = [&](const std::string& json, const std::string& name) -> long long {
    const auto at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + name.size() + 3));
  };
  const std::string view =
      chunked_body(raw_exchange(server_->http_port(),
                                "GET /api/clients?id=unread-sub HTTP/1.1\r\nHost: x\r\nConnection: "
                                "close\r\nCookie: tkz=" +
                                    admin + "\r\n\r\n")
                       .response);
  EXPECT_EQ(field(view, "queued"), kMessages) << view;
  const long long unwritten = field(view, "queued_bytes");
  EXPECT_GT(unwritten, 0) << view;
  EXPECT_LE(unwritten, static_cast<long long>(mqtt::MqttSession::kMaxWindowUnwrittenBytes +
                                              padding.size() + 64))
      << view;

  // Read, acknowledging nothing: exactly the window comes.
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < kWindow; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i) + " " + padding);
    ids.push_back(got->packet_id);
  }
  EXPECT_FALSE(sub->next_of(PacketType::kPublish, 500ms).has_value());
  for (const std::uint16_t id : ids) sub->ack(PacketType::kPuback, id);
  for (int i = kWindow; i < kMessages; ++i) {
    const auto got = sub->next_of(PacketType::kPublish);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload, std::to_string(i) + " " + padding);
    sub->ack(PacketType::kPuback, got->packet_id);
  }
  EXPECT_FALSE(sub->next_of(PacketType::kPublish, 300ms).has_value());
}

TEST_F(MqttProtocol, RetainedMessagesSetReplaceAndClear) {
  auto pub = client("retain-pub");
  pub->publish("ret/a", "one", 0, 0, true);
  pub->publish("ret/a", "two", 1, 5, true);
  ASSERT_TRUE(pub->next_of(PacketType::kPuback));
  pub->publish("ret/b", "bee", 0, 0, true);
  {
    auto sub = client("retain-sub");
    ASSERT_EQ(sub->subscribe("ret/a", 1), 1);
    auto got = sub->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "two");
    EXPECT_TRUE(got->retain);
    EXPECT_EQ(got->qos, 1);
    sub->ack(PacketType::kPuback, got->packet_id);
    // A live message to an existing subscription carries no retain flag.
    pub->publish("ret/a", "three", 0, 0, true);
    got = sub->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "three");
    EXPECT_FALSE(got->retain);
  }
  pub->publish("ret/a", "", 0, 0, true);  // clears
  auto late = client("retain-late");
  ASSERT_EQ(late->subscribe("ret/+", 0), 0);
  const auto got = late->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "ret/b");
  EXPECT_FALSE(late->next(500ms).has_value());
}

TEST_F(MqttProtocol, WillOnLostConnectionAndKeepAliveExpiryButNotAfterDisconnect) {
  auto watcher = client("will-watcher");
  ASSERT_EQ(watcher->subscribe("will/#", 0), 0);
  const auto with_will = [&](const std::string& id, std::uint16_t keep_alive) {
    auto c = std::make_unique<MqttTestClient>(port());
    auto packet = mqtt::client_connect(id, true, keep_alive);
    packet.has_will = true;
    packet.will_topic = "will/" + id;
    packet.will_payload = id + " gone";
    EXPECT_EQ(c->connect(packet), 0);
    return c;
  };
  with_will("dropped", 60).reset();  // socket closed without DISCONNECT
  auto got = watcher->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "dropped gone");

  auto polite = with_will("polite", 60);
  polite->disconnect();
  EXPECT_TRUE(polite->closed_by_broker());
  EXPECT_FALSE(watcher->next(500ms).has_value());

  // Keep-alive 1 s: silent for 1.5 s means gone; a client that pings stays.
  auto pinging = with_will("pinging", 1);
  auto silent = with_will("silent", 1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    pinging->send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    ASSERT_TRUE(pinging->next_of(PacketType::kPingresp)) << i;
  }
  EXPECT_TRUE(silent->closed_by_broker(1s));
  got = watcher->next(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "silent gone");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(watcher->next(300ms).has_value());  // the pinging client is still there
}

TEST_F(MqttProtocol, SlowConsumerIsBoundedAndHoldsNobodyUp) {
  auto slow = std::make_unique<MqttTestClient>(port());
  int small = 4096;
  setsockopt(slow->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(slow->connect("slow-reader"), 0);
  ASSERT_EQ(slow->subscribe("flood/t", 0), 0);
  auto fast = client("fast-reader");
  ASSERT_EQ(fast->subscribe("flood/t", 0), 0);
  auto pub = client("flooder");
  const std::string payload(16 * 1024, 'f');
  // 600 x 16 KiB, far more than the slow reader's socket and queue hold. The fast reader keeps
  // up: the flooder waits for it every 20 messages, so only a hold-up would stall it.
  constexpr int kMessages = 600;
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (seen < kMessages && fast->next(10s)) ++seen;
  });
  for (int i = 0; i < kMessages; ++i) {
    pub->publish("flood/t", payload);
    if (i % 20 == 19 && !wait_until([&] { return seen > i; }, 10s)) {
      ADD_FAILURE() << "the fast reader stalled at " << i;
      break;
    }
  }
  reader.join();
  EXPECT_EQ(seen, kMessages);
  pub->send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
  EXPECT_TRUE(pub->next_of(PacketType::kPingresp));
  EXPECT_TRUE(server_->process().wait_for_output("MQTT client slow-reader reads too slowly"));
  EXPECT_TRUE(broker_alive());
}

TEST_F(MqttProtocol, MalformedInputClosesOnlyThatConnection) {
  auto bystander = client("bystander");
  ASSERT_EQ(bystander->subscribe("by/#", 0), 0);
  const std::pair<const char*, std::string> cases[] = {
      {"remaining length of five bytes", std::string("\x30\xff\xff\xff\xff\x01", 6)},
      {"above the size limit", std::string("\x30\x81\x80\x80\x01", 5)},
      {"invalid UTF-8 topic", std::string("\x30\x06\x00\x02\xc3\x28hi", 8)},
      {"wildcard in topic", std::string("\x30\x06\x00\x04"
                                        "by/+",
                                        8)},
      {"reserved flags on PINGREQ", std::string("\xc3\x00", 2)},
      {"SUBSCRIBE with flags 0000", std::string("\x80\x06\x00\x01\x00\x01"
                                                "a\x00",
                                                8)},
      {"packet type 0", std::string("\x00\x00", 2)},
      {"server-only packet", std::string("\x20\x02\x00\x00", 4)},
  };
  for (const auto& [what, bytes] : cases) {
    auto bad = client(std::string("bad-") + what);
    bad->send(bytes);
    EXPECT_TRUE(bad->closed_by_broker()) << what;
  }
  auto pub = client("by-pub");
  pub->publish("by/x", "still here");
  const auto got = bystander->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "still here");
  EXPECT_TRUE(broker_alive());
}

}  // namespace
