// EventHandoff: order across batches, nothing lost at stop, refusal when stopped, and the
// bound while the publishing thread is held up.
#include "publisher/event_handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace veltrane;

namespace {

using namespace std::chrono_literals;

// Records what the publishing thread receives; can hold that thread inside a batch.
class RecordingSink {
 public:
  void operator()(EventHandoff::Batch& batch) {
    std::unique_lock lock(mutex_);
    ++batches_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    for (const auto& event : batch) received_.push_back(event.payload);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool wait_for_batches(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return batches_ >= count; });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int batches_ = 0;
  std::vector<std::string> received_;
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> result;
  for (int i = from; i < to; ++i) result.push_back(std::to_string(i));
  return result;
}

TEST(EventHandoffTest, EverythingPushedArrivesInOrderAndStopHandsOnTheRest) {
  RecordingSink sink;
  EventHandoff handoff(100000, [&](EventHandoff::Batch& batch) { sink(batch); });
  EXPECT_FALSE(handoff.push("t", "before start").accepted);
  handoff.start();
  std::thread second_pusher([&] {
    for (int i = 0; i < 20000; ++i) handoff.push("t", "other");
  });
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(handoff.push("t", std::to_string(i)).accepted);
  second_pusher.join();
  handoff.stop();
  EXPECT_FALSE(handoff.push("t", "after stop").accepted);

  std::vector<std::string> mine;
  int others = 0;
  for (const auto& payload : sink.received()) {
    if (payload == "other") {
      ++others;
    } else {
      mine.push_back(payload);
    }
  }
  EXPECT_EQ(mine, numbers(0, 20000));
  EXPECT_EQ(others, 20000);
  EXPECT_EQ(handoff.dropped(), 0u);

  handoff.start();  // a second connection starts it again
  EXPECT_TRUE(handoff.push("t", "again").accepted);
  handoff.stop();
  EXPECT_EQ(sink.received().back(), "again");
}

TEST(EventHandoffTest, AHeldUpPublisherCostsTheOldestEventsAndSaysSoOnce) {
  RecordingSink sink;
  EventHandoff handoff(10, [&](EventHandoff::Batch& batch) { sink(batch); });
  handoff.start();
  sink.hold();
  ASSERT_TRUE(handoff.push("t", "first").accepted);
  ASSERT_TRUE(sink.wait_for_batches(1));  // the publishing thread is now held inside "first"

  int overflow_lines = 0;
  for (int i = 0; i < 25; ++i)
    overflow_lines += handoff.push("t", std::to_string(i)).overflow_started;
  EXPECT_EQ(overflow_lines, 1);
  EXPECT_EQ(handoff.dropped(), 15u);
  sink.release();
  handoff.stop();

  std::vector<std::string> expected{"first"};
  for (const auto& n : numbers(15, 25)) expected.push_back(n);
  EXPECT_EQ(sink.received(), expected) << "the newest ten waited";
}

}  // namespace
