// EventHandoff: order, refusal while closed, the bound with its one report per overflow, and
// the wake-up the taker asks for when it emptied the queue.
#include "publisher/event_handoff.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace veltrane;

namespace {

std::vector<std::string> payloads(const std::deque<EventHandoff::Event>& events) {
  std::vector<std::string> result;
  for (const auto& event : events) result.push_back(event.payload);
  return result;
}

TEST(EventHandoffTest, TakesInOrderOnlyWhileOpenAndKeepsWhatWaitsAtClose) {
  EventHandoff queue(100);
  EXPECT_FALSE(queue.push("t", "before open").accepted);
  queue.open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push("t", std::to_string(i)).accepted);
  std::deque<EventHandoff::Event> taken;
  queue.take(3, taken);
  EXPECT_EQ(payloads(taken), (std::vector<std::string>{"0", "1", "2"}));
  queue.close();
  EXPECT_FALSE(queue.push("t", "after close").accepted);
  queue.take(10, taken);
  EXPECT_EQ(payloads(taken), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(taken.back().topic, "t");
}

TEST(EventHandoffTest, OverflowDropsTheOldestAndReportsOncePerOverflow) {
  EventHandoff queue(10);
  queue.open();
  int reports = 0;
  for (int i = 0; i < 25; ++i) reports += queue.push("t", std::to_string(i)).overflow_started;
  EXPECT_EQ(reports, 1);
  std::deque<EventHandoff::Event> taken;
  queue.take(4, taken);
  EXPECT_EQ(taken.front().payload, "15") << "the oldest were dropped";
  // Still above half full: the same overflow goes on, unreported.
  for (int i = 0; i < 10; ++i) reports += queue.push("t", "more").overflow_started;
  EXPECT_EQ(reports, 1);
  queue.take(6, taken);  // below half full: the next overflow is a new one
  for (int i = 0; i < 10; ++i) reports += queue.push("t", "again").overflow_started;
  EXPECT_EQ(reports, 2);
}

TEST(EventHandoffTest, AsksForOneWakeUpAfterTheTakerEmptiedIt) {
  EventHandoff queue(100);
  queue.open();
  EXPECT_TRUE(queue.push("t", "a").wake) << "the taker has not taken yet";
  EXPECT_FALSE(queue.push("t", "b").wake);
  std::deque<EventHandoff::Event> taken;
  queue.take(1, taken);  // one is left: the taker comes back by itself
  EXPECT_FALSE(queue.push("t", "c").wake);
  queue.take(10, taken);
  EXPECT_TRUE(queue.push("t", "d").wake);
  EXPECT_FALSE(queue.push("t", "e").wake);
}

}  // namespace
