// MqttOutbox against the orders in which the MQTT library reports tokens: outcomes before the
// publishing thread records the token, interruptions, tokens reused after a silent loss, and
// the bound.
#include "publisher/mqtt_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrane;

namespace {

MqttOutbox::Event event(const std::string& payload) {
  return MqttOutbox::Event{"rtmp/play/x", payload};
}

std::vector<std::string> payloads(const std::vector<MqttOutbox::Event>& events) {
  std::vector<std::string> result;
  for (const auto& e : events) result.push_back(e.payload);
  return result;
}

using Strings = std::vector<std::string>;

TEST(MqttOutboxTest, AcknowledgedEventsLeaveAndHeldOnesStay) {
  MqttOutbox outbox(100);
  EXPECT_TRUE(outbox.add(1, event("a")).send_again.empty());
  EXPECT_TRUE(outbox.add(2, event("b")).send_again.empty());
  EXPECT_TRUE(outbox.add(3, event("c")).send_again.empty());
  outbox.settle(2);
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_TRUE(outbox.take_unheld({1, 3}).empty());
  EXPECT_EQ(payloads(outbox.take_unheld({3})), Strings{"a"}) << "token 1 is no longer held";
  EXPECT_EQ(outbox.size(), 1u);
}

// A lost connection: the library gives up every event in flight, and each comes back to be sent
// again; its token no longer names it, so the token's reuse is not taken for a loss.
TEST(MqttOutboxTest, InterruptedEventsComeBackAndTheirTokensAreFree) {
  MqttOutbox outbox(100);
  for (int token = 1; token <= 3; ++token) outbox.add(token, event("old" + std::to_string(token)));
  Strings interrupted;
  for (int token = 1; token <= 3; ++token) {
    const auto again = outbox.interrupt(token);
    ASSERT_TRUE(again.has_value());
    interrupted.push_back(again->payload);
  }
  EXPECT_EQ(interrupted, (Strings{"old1", "old2", "old3"}));
  EXPECT_TRUE(outbox.add(1, event("new1")).send_again.empty());
  EXPECT_TRUE(outbox.add(2, event("new2")).send_again.empty());
  EXPECT_EQ(outbox.size(), 2u);
}

TEST(MqttOutboxTest, OutcomesReportedBeforeTheTokenIsRecorded) {
  MqttOutbox outbox(100);
  outbox.settle(7);
  EXPECT_TRUE(outbox.add(7, event("acknowledged early")).send_again.empty());
  EXPECT_EQ(outbox.size(), 0u);

  outbox.interrupt(8);
  EXPECT_EQ(payloads(outbox.add(8, event("interrupted early")).send_again),
            Strings{"interrupted early"});
  EXPECT_EQ(outbox.size(), 0u);
  EXPECT_TRUE(outbox.add(8, event("token reused")).send_again.empty())
      << "an early outcome applies once";
}

TEST(MqttOutboxTest, ATokenReusedWhileRecordedMeansTheOlderEventWasLost) {
  MqttOutbox outbox(100);
  outbox.add(4, event("lost silently"));
  EXPECT_EQ(payloads(outbox.add(4, event("newer")).send_again), Strings{"lost silently"});
  EXPECT_EQ(outbox.size(), 1u);
}

TEST(MqttOutboxTest, BeyondTheBoundTheOldestIsForgottenAndItsLateOutcomeIgnored) {
  MqttOutbox outbox(4);
  for (int token = 1; token <= 4; ++token) outbox.add(token, event(std::to_string(token)));
  EXPECT_TRUE(outbox.add(5, event("5")).overflow_started) << "event 1 forgotten";
  EXPECT_FALSE(outbox.add(6, event("6")).overflow_started) << "said once per episode";
  outbox.settle(2);  // forgotten already: nothing to do, nothing recorded for later
  EXPECT_TRUE(outbox.add(2, event("2 again")).send_again.empty());
  EXPECT_FALSE(outbox.interrupt(1).has_value()) << "forgotten: nothing to send again";
  EXPECT_EQ(payloads(outbox.take_unheld({})), (Strings{"4", "5", "6", "2 again"}))
      << "the late acknowledgement of 2 must not drop the event that reuses its token";
}

}  // namespace
