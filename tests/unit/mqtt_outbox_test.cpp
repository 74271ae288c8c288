// MqttOutbox: the window bound, acknowledgements, interruptions one by one and all at once, and
// the order in which events go out again; tokens it does not hold change nothing; an event the
// broker closes the connection on every time is set aside.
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
  EXPECT_EQ(send_all(), (Strings{"1"})) << "after a loss, one alone until it is acknowledged";
  EXPECT_TRUE(outbox_.settle(6));
  EXPECT_EQ(send_all(), (Strings{"2", "3"}));
}

TEST_F(MqttOutboxTest, AnEventTheBrokerClosesOnEveryTimeIsSetAsideAndTheRestGoOn) {
  // Losses right after the lone event `payload`: the last one sets it aside.
  const auto refuse_every_time = [&](const std::string& payload) {
    for (int loss = 1; loss < MqttOutbox::kMaxRefusals; ++loss) {
      EXPECT_EQ(send_all(), (Strings{payload})) << loss;
      EXPECT_FALSE(outbox_.interrupt_all()) << loss;
    }
    EXPECT_EQ(send_all(), (Strings{payload}));
    const auto refused = outbox_.interrupt_all();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, payload);
  };
  add(0, 3);
  send_all();  // tokens 1, 2, 3
  // A loss with the whole window out blames nobody: it is not known which one the broker refused.
  EXPECT_FALSE(outbox_.interrupt_all());
  refuse_every_time("0");
  EXPECT_EQ(send_all(), (Strings{"1"}));
  EXPECT_TRUE(outbox_.settle(next_token_ - 1));
  EXPECT_EQ(send_all(), (Strings{"2"}));  // the window is open again

  // An acknowledgement between two losses starts the count again.
  add(3, 4);
  EXPECT_EQ(send_all(), (Strings{"3"}));
  EXPECT_FALSE(outbox_.interrupt_all());  // "2" and "3" were out: nobody blamed
  EXPECT_EQ(send_all(), (Strings{"2"}));
  EXPECT_FALSE(outbox_.interrupt_all());  // once against "2"
  EXPECT_EQ(send_all(), (Strings{"2"}));
  EXPECT_TRUE(outbox_.settle(next_token_ - 1));
  EXPECT_EQ(send_all(), (Strings{"3"}));
  EXPECT_FALSE(outbox_.interrupt_all());  // sent with the window open: nobody blamed
  refuse_every_time("3");
  EXPECT_TRUE(outbox_.empty());
}

}  // namespace
