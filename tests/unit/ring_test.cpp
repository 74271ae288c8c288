// The broker's Ring against a std::deque doing the same: pushes and takes in every mix, growth
// while the front is anywhere in the array, indexing from the front, and release. Runs on the
// test's thread.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "broker/ring.h"

using veltrane::mqtt::Ring;

TEST(Ring, BehavesAsADequeWhereverTheFrontIsWhenItGrows) {
  std::mt19937 random(30);
  Ring<std::unique_ptr<int>> ring;  // a value that only moves, as a message reference does
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Phases that mostly fill, then mostly drain, so that the ring grows with its front moved on.
    const bool filling = (step / 1000) % 2 == 0;
    if (model.empty() || random() % 4 < (filling ? 3u : 1u)) {
      ring.push_back(std::make_unique<int>(next));
      model.push_back(next++);
    } else {
      const std::unique_ptr<int> taken = ring.take_front();
      ASSERT_TRUE(taken);
      ASSERT_EQ(*taken, model.front());
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
    if (!model.empty()) {
      const std::size_t at = random() % model.size();
      ASSERT_EQ(*ring[at], model[at]);
      ASSERT_EQ(*ring.front(), model.front());
      ASSERT_EQ(*ring.back(), model.back());
    }
    ASSERT_EQ(ring.capacity() & (ring.capacity() - 1), 0u);  // a power of two, or empty
  }
  ring.release();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);
  ring.push_back(std::make_unique<int>(7));
  EXPECT_EQ(*ring.front(), 7);
}
