// MqttPublisher in this process against the running executable's broker, reached through a
// relay that can hold the publisher off or cut its connection mid-traffic. A subscriber
// connected to the broker directly checks that every event arrives with its own bytes: those
// published before the first connection, those in flight when the connection breaks, and, when
// the offline queue overflows, the newest ones. And the executable's stop: what it accepted
// reaches the broker, and no failure is printed.
// ctest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "publisher/mqtt_publisher.h"
#include "tests/support/mqtt_test_clients.h"
#include "tests/support/stdout_recorder.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_support.h"

using namespace veltrane;

namespace {

// How long the backlog of a cut burst may take to settle. ThreadSanitizer makes every library
// call many times slower, and the window of unacknowledged messages then drains slowly too.
#if defined(__SANITIZE_THREAD__)
constexpr auto kSettleTimeout = std::chrono::seconds(600);
#else
constexpr auto kSettleTimeout = std::chrono::seconds(120);
#endif

using namespace testing_support;

class MqttPublisherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    topic_prefix_ =
        "test/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    relay_ = std::make_unique<TcpRelay>(server_->mqtt_port());
    subscriber_ = std::make_unique<MqttTestSubscriber>(server_->mqtt_port(), topic_prefix_ + "/#");
    ASSERT_TRUE(subscriber_->wait_ready());
  }

  void TearDown() override {
    publisher_.disconnect();
    subscriber_.reset();
    relay_.reset();
  }

  MqttConnectParams params_through_relay() const {
    MqttConnectParams params;
    std::memset(&params, 0, sizeof params);
    std::snprintf(params.server_address, sizeof params.server_address, "127.0.0.1:%d",
                  relay_->port());
    std::snprintf(params.client_id, sizeof params.client_id, "publisher-under-test");
    return params;
  }

  std::string connected_line() const {
    return "Successful connection to 127.0.0.1:" + std::to_string(relay_->port());
  }

  // An event's payload: its number, then bytes that only this number has, so that a payload
  // carrying other bytes is never taken for an event.
  static std::string payload_of(int number) {
    std::string payload = std::to_string(number) + ":";
    for (int i = 0; i < 16 + number % 48; ++i)
      payload += static_cast<char>('a' + (number + i) % 26);
    return payload;
  }

  int publish_numbered(int number) {
    const std::string topic = topic_prefix_ + "/event";
    const std::string payload = payload_of(number);
    return publisher_.publish(topic.c_str(), payload.data(), static_cast<int>(payload.size()));
  }

  // The event number of a message, or -1 when topic or payload are not exactly an event's.
  int event_of(const ReceivedMessage& m) const {
    const auto colon = m.payload.find(':');
    if (m.topic != topic_prefix_ + "/event" || colon == std::string::npos || colon == 0 ||
        colon > 8 || m.payload.find_first_not_of("0123456789") != colon) {
      return -1;
    }
    const int number = std::stoi(m.payload.substr(0, colon));
    return m.payload == payload_of(number) ? number : -1;
  }

  // How often each event number arrived (its size: the distinct events received so far). A
  // message that is no event counts under -1.
  std::map<int, int> copies_received() const {
    std::map<int, int> copies;
    for (const auto& m : subscriber_->messages()) ++copies[event_of(m)];
    return copies;
  }

  static RunningServer* server_;
  std::string topic_prefix_;
  std::unique_ptr<TcpRelay> relay_;
  std::unique_ptr<MqttTestSubscriber> subscriber_;
  StdoutRecorder output_;
  MqttPublisher publisher_;
};

RunningServer* MqttPublisherTest::server_ = nullptr;

TEST_F(MqttPublisherTest, StartsBeforeItsBrokerRetriesEveryThreeSecondsThenDeliversWhatWaited) {
  relay_->set_open(false);
  EXPECT_EQ(publisher_.connect(params_through_relay()), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(publish_numbered(i), 0) << "queued while offline";

  ASSERT_TRUE(wait_until(
      [&] { return output_.lines_starting("Connection failed, Reconnecting").size() >= 3; }, 20s));
  const auto failures = output_.lines_starting("Connection failed, Reconnecting");
  for (std::size_t i = 1; i < failures.size(); ++i) {
    const auto gap = failures[i].arrived - failures[i - 1].arrived;
    EXPECT_GE(gap, 2800ms);
    EXPECT_LE(gap, 6000ms);
  }
  EXPECT_FALSE(publisher_.connected());
  EXPECT_EQ(subscriber_->count(), 0u);

  relay_->set_open(true);
  ASSERT_TRUE(output_.wait_for_line(connected_line(), 10s));
  EXPECT_TRUE(publisher_.connected());
  ASSERT_TRUE(subscriber_->wait_for_count(5));
  EXPECT_EQ(publish_numbered(5), 0);
  ASSERT_TRUE(subscriber_->wait_for_count(6));
  const auto messages = subscriber_->messages();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(messages[i].topic, topic_prefix_ + "/event");
    EXPECT_EQ(messages[i].payload, payload_of(i)) << "in the order published";
  }
}

// The hub answers its first requests while the publisher is still starting: an event published
// before connect is taken (on disk at once, with a spool) and goes out, in order, once connected.
TEST_F(MqttPublisherTest, EventsPublishedBeforeConnectGoOutOnceConnected) {
  for (const bool spooled : {false, true}) {
    SCOPED_TRACE(spooled ? "spooled" : "in memory");
    const int first = spooled ? 5 : 0;  // the events of the earlier case came first
    TempDir folder;
    MqttPublisher publisher;
    if (spooled) {
      EventSpool::Options options;
      options.folder = folder.path() / "spool";
      std::string error;
      ASSERT_TRUE(publisher.open_spool(options, 100, error)) << error;
    }
    for (int i = first; i < first + 5; ++i) {
      const std::string topic = topic_prefix_ + "/event";
      const std::string payload = payload_of(i);
      ASSERT_EQ(publisher.publish(topic.c_str(), payload.data(), static_cast<int>(payload.size())),
                0)
          << "taken before connect";
    }
    if (spooled) EXPECT_EQ(publisher.stats().spool.events, 5u) << "on disk before connect";
    ASSERT_EQ(publisher.connect(params_through_relay()), 0);
    ASSERT_TRUE(subscriber_->wait_for_count(first + 5)) << subscriber_->count();
    const auto messages = subscriber_->messages();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(messages[first + i].payload, payload_of(first + i)) << "in the order published";
    }
    publisher.disconnect();
  }
}

// The promise under test: every event accepted arrives, with its own bytes, however often the
// connection is cut while events are on the wire. First 10 s of 1,000 events a second with a
// live connection reset at every half second; then 200 events a second with each connection
// reset 300 ms after it came up, until ten resets hit a connection carrying a backlog. The
// subscriber on the broker counts every copy: an event may come more than once (it was in
// flight at a cut), never with other bytes, and none may be missing. (It subscribes at QoS 0:
// what is measured is the publisher's leg; a QoS 1 subscriber also meets the broker's
// per-session queue bound, which a backlog of thousands arriving at once can overrun.)
TEST_F(MqttPublisherTest, EveryEventArrivesWithItsOwnBytesAcrossTenCutsMidBurst) {
  ASSERT_EQ(publisher_.connect(params_through_relay()), 0);
  ASSERT_TRUE(output_.wait_for_line(connected_line()));

  constexpr int kMinCuts = 10;
  constexpr auto kFullRate = 10s;  // then the second part
  constexpr auto kMaxDuration = 90s;
  const auto lost_lines = [&] {
    return static_cast<int>(output_.lines_starting("Connection lost cause: ").size());
  };
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto next_tick = started + 500ms;
  std::optional<Clock::time_point> up_since;  // as this loop saw it
  int events = 0;
  for (auto now = started; now - started < kMaxDuration; now = Clock::now()) {
    const auto elapsed = now - started;
    const bool full_rate = elapsed < kFullRate;
    if (!full_rate && lost_lines() >= kMinCuts) break;
    const int due = full_rate ? static_cast<int>(elapsed / 1ms)
                              : static_cast<int>(kFullRate / 1ms + (elapsed - kFullRate) / 5ms);
    for (; events < due; ++events) ASSERT_EQ(publish_numbered(events), 0);
    // A connection still in its handshake is left alone: on a loaded machine that can take
    // longer than the period, and no connection would ever carry events.
    if (!publisher_.connected()) {
      up_since.reset();
    } else if (!up_since) {
      up_since = now;
    }
    if (full_rate && now >= next_tick) {
      if (up_since) relay_->cut();
      next_tick += 500ms;
    } else if (!full_rate && up_since && now - *up_since >= 300ms) {
      relay_->cut();
      up_since.reset();
    }
    std::this_thread::sleep_for(2ms);
  }
  const int cuts = lost_lines();
  ASSERT_GE(cuts, kMinCuts) << "in " << kMaxDuration.count() << " s";

  ASSERT_TRUE(wait_until(
      [&] {
        const auto copies = copies_received();
        return copies.size() >= static_cast<std::size_t>(events) && publisher_.holds_nothing();
      },
      kSettleTimeout))
      << copies_received().size() << " of " << events << " events arrived";
  std::this_thread::sleep_for(300ms);  // copies still on their way

  const auto copies = copies_received();
  const auto [missing, duplicates, most, missing_list] = delivery_of(events, copies);
  const int foreign = copies.count(-1) != 0 ? copies.at(-1) : 0;
  std::printf("%d events, %d cuts: %d missing, %d foreign, %d duplicates (at most %d copies)\n",
              events, cuts, missing, foreign, duplicates, most);
  EXPECT_EQ(missing, 0) << missing_list;
  EXPECT_EQ(foreign, 0) << "messages with other bytes than an event's";
  // Only what was in flight at a cut comes again: at most the window, at each cut.
  EXPECT_LE(duplicates, cuts * static_cast<int>(MqttPublisher::kMaxInFlight));
  EXPECT_LE(most, 1 + cuts);
}

TEST_F(MqttPublisherTest, OfflineOverflowDropsTheOldestAndSaysSoOnce) {
  relay_->set_open(false);
  ASSERT_EQ(publisher_.connect(params_through_relay()), 0);
  constexpr int kExtra = 50;
  constexpr int kEvents = MqttPublisher::kMaxBufferedEvents + kExtra;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(publish_numbered(i), 0);
  ASSERT_TRUE(output_.wait_for_line("Publish buffer full (10000 events), dropping the oldest"));
  EXPECT_EQ(output_.lines_starting("Publish buffer full").size(), 1u);

  relay_->set_open(true);
  ASSERT_TRUE(output_.wait_for_line(connected_line(), 10s));
  ASSERT_TRUE(subscriber_->wait_for_count(MqttPublisher::kMaxBufferedEvents, 30s))
      << subscriber_->count();
  std::this_thread::sleep_for(300ms);
  const auto messages = subscriber_->messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(MqttPublisher::kMaxBufferedEvents));
  EXPECT_EQ(messages.front().payload, payload_of(kExtra)) << "the oldest were dropped";
  EXPECT_EQ(messages.back().payload, payload_of(kEvents - 1));
  EXPECT_EQ(output_.lines_starting("Publish buffer full").size(), 1u);
}

// A clean stop of the executable: the events it answered "ok" reach the broker before the broker
// stops, and the stop prints no line of a failure (no lost connection, no failed disconnect).
TEST(MqttPublisherStopTest, StopDeliversWhatWasAcceptedAndPrintsNoFailure) {
  RunningServer server;
  ASSERT_TRUE(wait_publisher_connected(server)) << server.process().output();
  // At QoS 0 the broker writes each copy in the turn that routes it, the turn that also
  // acknowledges the event to the hub: what reaches this subscriber is what the broker took. (A
  // QoS 1 copy can still wait for the subscriber's acknowledgements when the broker stops.)
  MqttTestSubscriber subscriber(server.mqtt_port(), "rtmp/#", 0);
  ASSERT_TRUE(subscriber.wait_ready());
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) {
    const auto reply = raw_exchange(
        server.http_port(),
        post_request("/api/rtmp/play", "name=stop" + std::to_string(i) + "&tcurl=t&clientid=1"));
    ASSERT_NE(reply.response.find("\"message\": \"ok\""), std::string::npos) << reply.response;
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string output = server.process().output();
  EXPECT_EQ(output.find("Connection lost cause"), std::string::npos) << output;
  EXPECT_EQ(output.find("Failed to disconnect"), std::string::npos) << output;
  EXPECT_EQ(output.find("Disconnect failed"), std::string::npos) << output;
  std::set<std::string> topics;
  for (const auto& m : subscriber.messages()) topics.insert(m.topic);
  EXPECT_EQ(topics.size(), static_cast<std::size_t>(kEvents));
}

TEST_F(MqttPublisherTest, SecondConnectChangesNothingAndDisconnectEndsTheRetries) {
  MqttPublisher idle;
  idle.disconnect();  // without a connect: nothing to do, nothing printed
  EXPECT_EQ(idle.publish("test/x", "1", 1), -1) << "no client handle";

  relay_->set_open(false);
  const MqttConnectParams params = params_through_relay();
  ASSERT_EQ(publisher_.connect(params), 0);
  MqttConnectParams other = params;
  std::snprintf(other.server_address, sizeof other.server_address, "127.0.0.1:1");
  EXPECT_EQ(publisher_.connect(other), -1);
  EXPECT_STREQ(publisher_.params().server_address, params.server_address);

  ASSERT_TRUE(output_.wait_for_line("Connection failed, Reconnecting", 10s));
  publisher_.disconnect();
  const auto failures_at_stop = output_.lines_starting("Connection failed, Reconnecting").size();
  const int connections_at_stop = relay_->connections();
  EXPECT_EQ(publish_numbered(1), -1) << "no client handle after disconnect";
  relay_->set_open(true);
  std::this_thread::sleep_for(4000ms);
  EXPECT_EQ(output_.lines_starting("Connection failed, Reconnecting").size(), failures_at_stop);
  EXPECT_TRUE(output_.lines_starting("Successful connection to").empty());
  EXPECT_EQ(relay_->connections(), connections_at_stop) << "no connect after disconnect";
}

}  // namespace
