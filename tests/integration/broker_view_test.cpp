// What the broker shows about itself, with the broker running in this process and real clients
// on loopback: the snapshot of connected clients and totals, disconnecting a client by id (its
// will goes out, an unknown id is refused), one client's view with its own message counts and
// its filters (at most 1,000 of them), and the $SYS/broker/ status messages.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>
#include <optional>

#include "broker/mqtt_broker.h"
#include "common/setting_table.h"
#include "common/settings.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

class BrokerView : public ::testing::Test {
 protected:
  void SetUp() override {
    // use_settings hands over only the broker part of the hub settings and runs before start, so
    // the broker listens with these settings from its first connection.
    broker_.use_settings(read_hub_settings(settings_)->broker, {});
    // An ASSERT here ends the test before its body runs; TearDown still stops the broker.
    ASSERT_TRUE(broker_.start(static_cast<std::uint16_t>(port_)));
  }
  void TearDown() override { broker_.stop(); }

  // The broker answers through a callback; the promise turns that into a blocking call. The
  // promise lives on this frame, which stays alive because get() waits for set_value.
  BrokerSnapshot snapshot() {
    std::promise<BrokerSnapshot> result;
    broker_.snapshot([&](BrokerSnapshot s) { result.set_value(std::move(s)); });
    return result.get_future().get();
  }
  // Same pattern as snapshot(): the callback gets false when no connected client has that id.
  bool disconnect(const std::string& id) {
    std::promise<bool> result;
    broker_.disconnect_client(id, [&](bool found) { result.set_value(found); });
    return result.get_future().get();
  }

  // port_ and settings_ are set when the fixture is built, before SetUp reads them; broker_ is
  // declared after them.
  int port_ = free_port();
  // A $SYS interval of 1 s lets StatusMessagesUnderSys see several rounds within its 20 s; with
  // persistence off, nothing is written to disk.
  const Settings settings_{std::map<std::string, std::string, std::less<>>{
      {"mqtt_sys_interval", "1"}, {"mqtt_persistence", "off"}}};
  MqttBroker broker_;
};

TEST_F(BrokerView, SnapshotDescribesEachClientAndCountsTraffic) {
  MqttTestClient viewer(port_);
  // viewer opens a persistent session (clean session false) with a keep alive of 30 s and a user
  // name, which the snapshot must echo back.
  auto hello = mqtt::client_connect("viewer", false, 30);
  hello.user_name = "watcher";
  hello.password = "any";
  ASSERT_EQ(viewer.connect(hello), 0);
  // subscribe(filter, QoS, packet id) returns the granted QoS: 1 for a/#, 0 for b/+.
  ASSERT_EQ(viewer.subscribe("a/#", 1, 1), 1);
  ASSERT_EQ(viewer.subscribe("b/+", 0, 2), 0);
  MqttTestClient talker(port_);
  ASSERT_EQ(talker.connect("talker"), 0);
  // The talker publishes at QoS 1 with packet ids 1 to 3. Waiting for the three PUBACKs makes sure
  // the broker has counted every message before the snapshot.
  for (int i = 0; i < 3; ++i) talker.publish("a/x", "12345", 1, static_cast<std::uint16_t>(i + 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(talker.next_of(PacketType::kPuback));
  // Three deliveries at QoS 1, not yet acknowledged: they count as queued.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer.next_of(PacketType::kPublish));

  const BrokerSnapshot s = snapshot();
  ASSERT_TRUE(s.running);
  ASSERT_EQ(s.clients.size(), 2u);
  // The snapshot's order of clients is not fixed, so each view is picked by its id.
  const BrokerClientView& v = s.clients[0].client_id == "viewer" ? s.clients[0] : s.clients[1];
  const BrokerClientView& t = s.clients[0].client_id == "viewer" ? s.clients[1] : s.clients[0];
  EXPECT_EQ(v.client_id, "viewer");
  EXPECT_EQ(t.client_id, "talker");
  EXPECT_EQ(v.address.rfind("127.0.0.1:", 0), 0u) << v.address;
  EXPECT_EQ(v.user_name, "watcher");
  EXPECT_EQ(t.user_name, "");
  EXPECT_EQ(v.transport, "tcp");
  EXPECT_EQ(v.protocol_level, 4);
  EXPECT_EQ(v.keep_alive_seconds, 30);
  EXPECT_FALSE(v.clean_session);
  EXPECT_TRUE(t.clean_session);
  EXPECT_EQ(v.subscriptions, 2u);
  // The viewer read the three deliveries but sent no PUBACK, so all three are still queued for it.
  EXPECT_EQ(v.queued_messages, 3u);
  EXPECT_EQ(t.subscriptions, 0u);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(v.connected_since_ms, now_ms);
  // connected_since_ms is wall-clock epoch milliseconds, expected within the last minute.
  EXPECT_GT(v.connected_since_ms, now_ms - 60000);

  const BrokerTotals& totals = s.totals;
  EXPECT_EQ(totals.clients_connected, 2u);
  EXPECT_EQ(totals.sessions, 2u);
  EXPECT_EQ(totals.subscriptions, 2u);
  // Only the talker's three PUBLISH packets count as received; CONNECT and SUBSCRIBE do not.
  EXPECT_EQ(totals.messages_received, 3u);
  EXPECT_GE(totals.messages_sent, 3u);  // and the $SYS messages of nobody: none subscribed
  // Each PUBLISH of "12345" on a/x at QoS 1 is 2 header + 2+3 topic + 2 packet id + 5 payload = 14
  // bytes, so three of them exceed 3 × 12 in each direction.
  EXPECT_GT(totals.bytes_received, 3u * 12);
  EXPECT_GT(totals.bytes_sent, 3u * 12);
  EXPECT_GT(totals.uptime_seconds, 0);
  EXPECT_GT(totals.messages_received_per_second, 0);
  EXPECT_GE(totals.retained_messages, 10u);  // the broker's own $SYS status messages
}

// target has a persistent session and a will on wills/target, and heir listens there. A disconnect
// made by the broker is not a clean DISCONNECT from the client, so the will goes out.
TEST_F(BrokerView, DisconnectByIdSendsTheWillAndKeepsAPersistentSession) {
  MqttTestClient heir(port_);
  ASSERT_EQ(heir.connect("heir"), 0);
  ASSERT_EQ(heir.subscribe("wills/#", 0), 0);
  MqttTestClient target(port_);
  auto hello = mqtt::client_connect("target", false);
  hello.has_will = true;
  hello.will_topic = "wills/target";
  hello.will_payload = "gone";
  ASSERT_EQ(target.connect(hello), 0);

  // An unknown id is refused before the real disconnect, and nothing changes.
  EXPECT_FALSE(disconnect("nobody"));
  EXPECT_TRUE(disconnect("target"));
  EXPECT_TRUE(target.closed_by_broker());
  const auto will = heir.next_of(PacketType::kPublish);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "gone");
  const BrokerSnapshot s = snapshot();
  EXPECT_EQ(s.totals.clients_connected, 1u);
  // Two sessions: heir, still connected, and target's persistent session, kept without a
  // connection.
  EXPECT_EQ(s.totals.sessions, 2u);  // the persistent session stays
  // The id now names only a stored session with no connection, so disconnecting it again finds
  // nothing.
  EXPECT_FALSE(disconnect("target"));
}

TEST_F(BrokerView, OneClientsViewCarriesItsOwnCountsAndAtMostAThousandSortedFilters) {
  MqttTestClient viewer(port_);
  ASSERT_EQ(viewer.connect("viewer"), 0);
  MqttTestClient talker(port_);
  ASSERT_EQ(talker.connect("talker"), 0);
  // z/last is subscribed before a/#; the view must list the filters sorted, not in the order they
  // were added.
  ASSERT_EQ(viewer.subscribe("z/last", 0, 1), 0);
  ASSERT_EQ(viewer.subscribe("a/#", 0, 2), 0);
  for (int i = 0; i < 4; ++i) talker.publish("a/x", "hi", 1, static_cast<std::uint16_t>(i + 1));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(viewer.next_of(PacketType::kPublish));

  // nullopt comes back for an id with no connected client, as the last check below shows.
  const auto view = [&](const std::string& id) {
    std::promise<std::optional<BrokerClientView>> result;
    broker_.client(id, [&](std::optional<BrokerClientView> v) { result.set_value(std::move(v)); });
    return result.get_future().get();
  };
  const auto v = view("viewer");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->filters, (std::vector<std::string>{"a/#", "z/last"}));
  // messages_in counts what this client published, messages_out what was delivered to it: the
  // viewer got four, the talker sent four.
  EXPECT_EQ(v->messages_in, 0u);
  EXPECT_EQ(v->messages_out, 4u);
  EXPECT_EQ(v->login_session, 0u);
  const auto t = view("talker");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messages_in, 4u);
  EXPECT_EQ(t->messages_out, 0u);
  EXPECT_TRUE(t->filters.empty());
  EXPECT_FALSE(view("nobody"));
  // The snapshot of all carries the counts, never the filters.
  for (const BrokerClientView& c : snapshot().clients)
    EXPECT_TRUE(c.filters.empty()) << c.client_id;

  // A client past the bound of what one view shows: the first 1,000 in order, and the count.
  MqttBroker wide;
  // A second broker with the per-client subscription limit raised to 2000, so all 1,005
  // subscriptions below are granted.
  const Settings many{std::map<std::string, std::string, std::less<>>{
      {"mqtt_max_subscriptions_per_client", "2000"}}};
  const int wide_port = free_port();
  wide.use_settings(read_hub_settings(many)->broker, {});
  ASSERT_TRUE(wide.start(static_cast<std::uint16_t>(wide_port)));
  MqttTestClient crowd(wide_port);
  ASSERT_EQ(crowd.connect("crowd"), 0);
  const std::size_t kFilters = BrokerClientView::kMaxFiltersShown + 5;
  for (std::size_t i = 0; i < kFilters; ++i) {
    // Names run from f/10000 upward with the same number of digits, so sorted order equals numeric
    // order: the first is f/10000, the 1,000th is f/10999. Packet ids stay within 1 to 60000 and
    // are never 0.
    ASSERT_EQ(crowd.subscribe("f/" + std::to_string(10000 + i), 0,
                              static_cast<std::uint16_t>(i % 60000 + 1)),
              0);
  }
  std::promise<std::optional<BrokerClientView>> result;
  wide.client("crowd", [&](std::optional<BrokerClientView> v) { result.set_value(std::move(v)); });
  const auto c = result.get_future().get();
  // The broker is stopped before the assertions, which can return early.
  wide.stop();
  ASSERT_TRUE(c);
  // subscriptions counts all 1,005, while filters is cut at kMaxFiltersShown.
  EXPECT_EQ(c->subscriptions, kFilters);
  ASSERT_EQ(c->filters.size(), BrokerClientView::kMaxFiltersShown);
  EXPECT_EQ(c->filters.front(), "f/10000");
  EXPECT_EQ(c->filters.back(),
            "f/" + std::to_string(10000 + BrokerClientView::kMaxFiltersShown - 1));
}

TEST_F(BrokerView, StatusMessagesUnderSys) {
  MqttTestClient reader(port_);
  ASSERT_EQ(reader.connect("reader"), 0);
  ASSERT_EQ(reader.subscribe("$SYS/broker/clients/connected", 0, 1), 0);
  ASSERT_EQ(reader.subscribe("$SYS/broker/uptime", 0, 2), 0);
  // Retained from the last round, then again every second; the count includes the reader.
  bool saw_uptime = false;
  bool saw_reader_counted = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // next_of returns nothing on a timeout, so the loop keeps waiting until both topics have been
  // seen or 20 s have passed.
  while (!(saw_uptime && saw_reader_counted) && std::chrono::steady_clock::now() < until) {
    const auto got = reader.next_of(PacketType::kPublish);
    if (!got) continue;
    if (got->topic == "$SYS/broker/uptime") {
      saw_uptime = got->payload.find(" seconds") != std::string::npos;
    }
    // "1" is the count that includes the reader, the only client of this fixture's broker.
    if (got->topic == "$SYS/broker/clients/connected" && got->payload == "1") {
      saw_reader_counted = true;
    }
  }
  EXPECT_TRUE(saw_uptime);
  EXPECT_TRUE(saw_reader_counted);
  // "#" does not reach $SYS topics for an ordinary subscriber.
  MqttTestClient everything(port_);
  ASSERT_EQ(everything.connect("everything"), 0);
  ASSERT_EQ(everything.subscribe("#", 0), 0);
  // 2.5 s spans at least two $SYS rounds at a 1 s interval, so silence here means "#" matched none
  // of them.
  EXPECT_FALSE(everything.next_of(PacketType::kPublish, 2500ms));
}

}  // namespace
