// Outgoing queues: whatever mix of replies and PUBLISH packets is queued, and however the socket
// takes it, every subscriber gets exactly its own bytes; queues fed the same stream share the
// pool's blocks, and the pool keeps its bound and gives blocks back once they stay unused.
// Runs on the test's thread, as the broker's on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "broker/mqtt_outgoing_queue.h"
#include "mqtt/mqtt_codec.h"

using namespace veltrane;
using namespace veltrane::mqtt;

namespace {

MessagePtr message(std::string topic, std::size_t payload_size, char fill) {
  auto m = std::make_shared<Message>();
  m->topic = std::move(topic);
  m->payload.assign(payload_size, fill);
  return m;
}

std::string publish_bytes(const Message& m, std::uint8_t qos, std::uint16_t id, bool dup,
                          bool retain) {
  Publish p;
  p.topic = m.topic;
  p.payload = m.payload;
  p.qos = qos;
  p.packet_id = id;
  p.dup = dup;
  p.retain = retain;
  return encode(p);
}

// Writes everything queued, at most `step` bytes a write, as a socket that takes little would.
std::string drain(OutgoingQueue& queue, std::size_t step) {
  std::string written;
  std::vector<boost::asio::const_buffer> buffers;
  while (!queue.empty()) {
    queue.next_buffers(buffers);
    EXPECT_FALSE(buffers.empty());
    EXPECT_LE(buffers.size(), OutgoingQueue::kMaxWriteBuffers);
    std::size_t taken = 0;
    for (const auto& b : buffers) {
      const std::size_t n = std::min(b.size(), step - taken);
      written.append(static_cast<const char*>(b.data()), n);
      taken += n;
      if (taken == step) break;
    }
    queue.consume(taken);
  }
  return written;
}

}  // namespace

TEST(OutgoingQueue, EverySubscriberGetsExactlyItsOwnBytesWhateverTheWriteSizes) {
  OutgoingPool pool;
  const std::vector<MessagePtr> messages = {
      message("a/b", 64, 'x'),                              // shared at QoS 0
      message("sensors/t", 0, 'y'),                         // empty payload
      message(std::string(5000, 't'), 10, 'z'),             // too large a packet to share
      message("big", OutgoingQueue::kShareThreshold, 'p'),  // payload referenced
      message("block", OutgoingBlock::kBytes + 100, 'q'),   // larger than a block
  };
  // Three subscribers: each its own QoS and writes of its own size; the same message stream
  // with replies between the packets.
  struct Subscriber {
    std::uint8_t qos;
    std::size_t step;
    OutgoingQueue queue;
    std::string expected;
  };
  std::vector<Subscriber> subscribers;
  subscribers.push_back({0, 1, {}, {}});
  subscribers.push_back({0, 7000, {}, {}});
  subscribers.push_back({1, 333, {}, {}});
  std::uint16_t id = 0;
  for (int round = 0; round < 40; ++round) {
    for (const MessagePtr& m : messages) {
      for (Subscriber& s : subscribers) {
        const bool retain = round % 3 == 0;
        const bool dup = s.qos > 0 && round % 5 == 0;
        const std::uint16_t packet_id = s.qos > 0 ? ++id : 0;
        s.queue.append_publish(pool, m, s.qos, packet_id, dup, retain);
        s.expected += publish_bytes(*m, s.qos, packet_id, dup, retain);
      }
    }
    const std::string ack = encode(Ack{PacketType::kPuback, static_cast<std::uint16_t>(round)});
    subscribers[static_cast<std::size_t>(round) % 3].queue.append(pool, ack);
    subscribers[static_cast<std::size_t>(round) % 3].expected += ack;
    // Half the rounds, part of what is queued is written before more is queued.
    if (round % 2 == 1) {
      for (Subscriber& s : subscribers) {
        std::vector<boost::asio::const_buffer> buffers;
        s.queue.next_buffers(buffers);
        const std::size_t n = std::min<std::size_t>(buffers[0].size(), s.step);
        ASSERT_EQ(std::string(static_cast<const char*>(buffers[0].data()), n),
                  s.expected.substr(0, n));
        s.queue.consume(n);
        s.expected.erase(0, n);
      }
    }
  }
  for (Subscriber& s : subscribers) {
    EXPECT_EQ(s.queue.queued_bytes(), s.expected.size());
    EXPECT_TRUE(drain(s.queue, s.step) == s.expected)
        << "subscriber at QoS " << int(s.qos) << ", writes of " << s.step;
  }
  EXPECT_EQ(pool.blocks_in_use(), 1u);  // the block the next shared packet goes into
}

TEST(OutgoingQueue, SubscribersOfOneStreamShareItsBlocksAndThePoolGivesThemBack) {
  OutgoingPool pool;
  std::vector<OutgoingQueue> queues(16);
  std::size_t packet_bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    const MessagePtr m = message("bench/fanout", 64, static_cast<char>('a' + i % 26));
    for (OutgoingQueue& q : queues) q.append_publish(pool, m, 0, 0, false, false);
    packet_bytes += publish_bytes(*m, 0, 0, false, false).size();
  }
  // Each block's bytes are encoded once and referenced by all sixteen: one write buffer per block.
  const std::size_t blocks = packet_bytes / OutgoingBlock::kBytes + 1;
  EXPECT_LE(pool.blocks_in_use(), blocks);
  std::vector<boost::asio::const_buffer> buffers;
  for (OutgoingQueue& q : queues) {
    EXPECT_EQ(q.queued_bytes(), packet_bytes);
    q.next_buffers(buffers);
    EXPECT_LE(buffers.size(), blocks);
  }
  for (OutgoingQueue& q : queues) drain(q, 4096);
  EXPECT_EQ(pool.blocks_in_use(), 1u);

  // A reader that never reads, getting every other packet of a stream the others drain (theirs
  // large, so that each of its packets lies in another block): it references no more shared
  // blocks than its bound and copies the rest, so the blocks held stay close to its bytes, which
  // come out exact.
  OutgoingQueue slow;
  std::string slow_expected;
  for (int i = 0; i < 4000; ++i) {
    const MessagePtr m = message("t/" + std::to_string(i), i % 2 == 0 ? 64 : 3000, 's');
    OutgoingQueue& q = i % 2 == 0 ? slow : queues[0];
    q.append_publish(pool, m, 0, 0, false, false);
    if (i % 2 == 0) slow_expected += publish_bytes(*m, 0, 0, false, false);
    drain(queues[0], 1 << 20);
  }
  EXPECT_LE(pool.blocks_in_use(),
            OutgoingQueue::kMaxSharedPieces + slow_expected.size() / OutgoingBlock::kBytes + 2);
  EXPECT_TRUE(drain(slow, 1000) == slow_expected);
  EXPECT_EQ(pool.blocks_in_use(), 1u);

  // Copied bytes fill many blocks; the free ones stay, within the bound, until a period passes
  // in which none of them was needed.
  std::vector<OutgoingQueue> busy(300);
  for (OutgoingQueue& q : busy) q.append(pool, std::string(OutgoingBlock::kBytes, 'c'));
  for (OutgoingQueue& q : busy) drain(q, 1 << 20);
  EXPECT_EQ(pool.free_blocks(), OutgoingPool::kMaxFreeBlocks);
  pool.release_idle();  // they were taken since the last release: kept
  EXPECT_EQ(pool.free_blocks(), OutgoingPool::kMaxFreeBlocks);
  busy[0].append(pool, "x");
  pool.release_idle();  // all but the one taken stayed free for a whole period
  EXPECT_EQ(pool.free_blocks(), 0u);
  drain(busy[0], 1);
  EXPECT_EQ(pool.free_blocks(), 1u);
}
