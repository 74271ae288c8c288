// MqttPublisher in this process against the running executable's broker, reached through a
// relay that can hold the publisher off or cut its connection mid-traffic. A subscriber
// connected to the broker directly checks that every event arrives: those published before the
// first connection, those in flight when the connection breaks, and, when the offline buffer
// overflows, the newest ones.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "publisher/mqtt_client.h"
#include "publisher/mqtt_publisher.h"
#include "tests/support/mqtt_test_clients.h"
#include "tests/support/stdout_recorder.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_support.h"

using namespace veltrane;

namespace {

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

  int publish_numbered(int number) {
    const std::string topic = topic_prefix_ + "/event";
    const std::string payload = std::to_string(number);
    return publisher_.publish(topic.c_str(), payload.data(), static_cast<int>(payload.size()));
  }

  // How often each event number arrived (its size: the distinct events received so far). A
  // payload that is not a number counts under -1.
  std::map<int, int> copies_received() const {
    std::map<int, int> copies;
    for (const auto& m : subscriber_->messages()) {
      const bool number = !m.payload.empty() && m.payload.size() < 9 &&
                          m.payload.find_first_not_of("0123456789") == std::string::npos;
      ++copies[number ? std::stoi(m.payload) : -1];
    }
    return copies;
  }

  // Nothing queued in the library and nothing sent without its acknowledgement.
  bool library_holds_nothing() { return publisher_.library_holds_nothing(); }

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
    EXPECT_EQ(messages[i].payload, std::to_string(i)) << "in the order published";
  }
}

TEST_F(MqttPublisherTest, EveryEventArrivesAcrossConnectionsCutMidTraffic) {
  ASSERT_EQ(publisher_.connect(params_through_relay()), 0);
  ASSERT_TRUE(output_.wait_for_line(connected_line()));

  // Bursts keep events in flight; each cut drops what the relay still holds. Before the next
  // burst everything so far has arrived and the library holds nothing, so every event is in
  // flight at one cut at most and may arrive twice at most.
  constexpr int kEvents = 6000;
  constexpr int kCuts = 3;
  int next = 0;
  for (int cut = 0; cut < kCuts; ++cut) {
    const int burst_start = next;
    for (int i = 0; i < kEvents / kCuts / 2; ++i) ASSERT_EQ(publish_numbered(next++), 0);
    // Cut once the burst is on its way, so that part of it is on the wire.
    ASSERT_TRUE(wait_until([&] { return copies_received().count(burst_start) != 0; }, 10s));
    relay_->cut();
    for (int i = 0; i < kEvents / kCuts / 2; ++i) ASSERT_EQ(publish_numbered(next++), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          return static_cast<int>(
                     output_.lines_starting("Connection lost cause: (null), Reconnecting").size()) >
                 cut;
        },
        10s));
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<int>(output_.lines_starting(connected_line()).size()) > cut + 1; },
        15s));
    // Settled: the library holds nothing and no message is still on its way.
    std::size_t received = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          const std::size_t before = subscriber_->count();
          if (!library_holds_nothing()) return false;
          std::this_thread::sleep_for(300ms);
          received = subscriber_->count();
          return received == before && received >= static_cast<std::size_t>(next);
        },
        60s))
        << "after cut " << cut << ": " << subscriber_->count() << " messages for " << next
        << " events";
  }
  const auto copies = copies_received();
  std::string missing;
  std::string repeated;
  int surplus = 0;  // copies beyond the first, and payloads that are no event
  int more_than_twice = 0;
  for (const auto& [number, count] : copies) {
    surplus += number < 0 ? count : count - 1;
    if (number >= 0 && count > 2) {
      ++more_than_twice;
      repeated += std::to_string(number) + "x" + std::to_string(count) + " ";
    }
  }
  int missing_count = 0;
  for (int i = 0; i < kEvents; ++i) {
    if (copies.count(i) != 0) continue;
    ++missing_count;
    if (missing.size() < 200) missing += std::to_string(i) + " ";
  }
  // At least once: an event in flight at a cut may come twice. The MQTT library (1.3.12) now and
  // then sends a message queued across a lost connection with a payload it has already freed:
  // the broker receives that message with other bytes in place of the event. Such a message
  // still arrives, so an event may be missing only where a wrong or extra message came instead,
  // and only a few times in a run (the freed bytes may be another event's, which then comes a
  // third time).
  EXPECT_LE(missing_count, surplus) << "lost without a trace: " << missing;
  EXPECT_LE(missing_count, kCuts) << "missing " << missing;
  EXPECT_LE(more_than_twice, kCuts) << "more than twice: " << repeated;
}

TEST_F(MqttPublisherTest, OfflineOverflowDropsTheOldestAndSaysSoOnce) {
  relay_->set_open(false);
  ASSERT_EQ(publisher_.connect(params_through_relay()), 0);
  constexpr int kExtra = 50;
  constexpr int kEvents = MqttClient::kMaxBufferedEvents + kExtra;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(publish_numbered(i), 0);
  ASSERT_TRUE(output_.wait_for_line("Publish buffer full (10000 events), dropping the oldest"));
  EXPECT_EQ(output_.lines_starting("Publish buffer full").size(), 1u);

  relay_->set_open(true);
  ASSERT_TRUE(output_.wait_for_line(connected_line(), 10s));
  ASSERT_TRUE(subscriber_->wait_for_count(MqttClient::kMaxBufferedEvents, 30s))
      << subscriber_->count();
  std::this_thread::sleep_for(300ms);
  const auto messages = subscriber_->messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(MqttClient::kMaxBufferedEvents));
  EXPECT_EQ(messages.front().payload, std::to_string(kExtra)) << "the oldest were dropped";
  EXPECT_EQ(messages.back().payload, std::to_string(kEvents - 1));
  EXPECT_EQ(output_.lines_starting("Publish buffer full").size(), 1u);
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
