// MqttOutbox: the window bound, acknowledgements, interruptions one by one and all at once, and
// the order in which events go out again; tokens it does not hold change nothing.
#include "publisher/mqtt_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrane;

namespace {

class MqttOutboxTest : public ::testing::Test {
 protected:
  void add(int from, int to) {
    for (int i = from; i < to; ++i) outbox_.add({"rtmp/play/x", std::to_string(i)});
  }
  // Sends what the window lets out, with tokens counting on from next_token_; their payloads.
  std::vector<std::string> send_all() {
    std::vector<std::string> sent;
    while (auto pending = outbox_.next()) {
      sent.push_back(pending->event.payload);
      outbox_.sent(next_token_++, std::move(*pending));
    }
    return sent;
  }
  using Strings = std::vector<std::string>;
  MqttOutbox outbox_{3};
  int next_token_ = 1;
};

TEST_F(MqttOutboxTest, WindowBoundsWhatIsTakenAndWhatIsInFlight) {
  EXPECT_EQ(outbox_.room(), 3u);
  add(0, 2);
  EXPECT_EQ(outbox_.room(), 1u);
  EXPECT_EQ(send_all(), (Strings{"0", "1"}));  // tokens 1, 2
  add(2, 3);
  EXPECT_EQ(outbox_.room(), 0u);
  EXPECT_EQ(send_all(), (Strings{"2"}));  // token 3
  EXPECT_EQ(outbox_.in_flight(), 3u);

  EXPECT_TRUE(outbox_.settle(2));
  EXPECT_FALSE(outbox_.settle(2)) << "settled once";
  EXPECT_FALSE(outbox_.settle(0)) << "the library's unknown token";
  EXPECT_EQ(outbox_.room(), 1u);
  EXPECT_TRUE(outbox_.settle(1));
  EXPECT_TRUE(outbox_.settle(3));
  EXPECT_TRUE(outbox_.empty());
}

TEST_F(MqttOutboxTest, InterruptedEventsGoOutAgainBeforeYoungerOnes) {
  add(0, 3);
  send_all();  // tokens 1, 2, 3
  EXPECT_TRUE(outbox_.interrupt(2));
  EXPECT_FALSE(outbox_.interrupt(2));
  EXPECT_FALSE(outbox_.interrupt(0));
  EXPECT_TRUE(outbox_.settle(1));
  add(3, 4);
  EXPECT_EQ(send_all(), (Strings{"1", "3"})) << "the interrupted one first";  // tokens 4, 5

  outbox_.interrupt_all();  // the connection is gone: 2 (token 3), 1 (token 4), 3 (token 5)
  EXPECT_EQ(outbox_.in_flight(), 0u);
  EXPECT_FALSE(outbox_.settle(3)) << "an outcome of the lost connection changes nothing";
  EXPECT_EQ(send_all(), (Strings{"1", "2", "3"}));
}

TEST_F(MqttOutboxTest, RefusedSendWaitsInItsPlaceAndAReusedTokenKeepsTheOlderEvent) {
  add(0, 2);
  auto first = outbox_.next();
  ASSERT_TRUE(first);
  outbox_.unsent(std::move(*first));
  EXPECT_EQ(send_all(), (Strings{"0", "1"})) << "the refused one in its place";  // tokens 1, 2
  EXPECT_FALSE(outbox_.next());

  add(2, 3);
  auto third = outbox_.next();
  ASSERT_TRUE(third);
  outbox_.sent(1, std::move(*third));  // token 1 handed out again while "0" holds it
  EXPECT_EQ(outbox_.in_flight(), 2u);
  EXPECT_EQ(outbox_.waiting(), 1u);
  EXPECT_TRUE(outbox_.settle(1));
  EXPECT_EQ(send_all(), (Strings{"0"})) << "not forgotten";
}

}  // namespace
