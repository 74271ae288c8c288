// The bytes waiting to go out on one connection, and the broker thread's memory for them.
//
// Outgoing bytes live in fixed blocks that the broker thread's OutgoingPool hands out and takes
// back: a block is reused, not given back to the system and faulted in again when the next
// burst fills the queues. The pool keeps at most kMaxFreeBlocks free blocks and frees those that
// stayed unused for a whole period (release_idle, called from the core's sweep), so memory goes
// back after a drop without anything done on the path of a message.
//
// A PUBLISH whose bytes are the same for every subscriber (QoS 0, small enough) is encoded once,
// into the pool's current block, and every queue references those bytes: consecutive packets
// of one block extend the queue's last piece, so sixteen subscribers of one stream of messages
// each write the same few blocks. A reference keeps its whole block, so a queue starts at most
// kMaxSharedPieces such pieces; beyond that (a slow reader of scattered packets) it copies them,
// and the memory it holds stays close to the bytes it has queued. A PUBLISH with a packet
// identifier is written in place into the subscriber's own block, in one go (a session sends the
// messages of its window one after the other, so a header kept from the last message would
// rarely be the next one's); payloads of kShareThreshold bytes and more are referenced from
// their message. Replies are copied.
//
// Nothing is allocated while a queue is empty, and an empty queue is one null pointer (every
// connection has one). Everything here is owned by the broker thread: reference counts are plain
// integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>
#include <boost/asio/buffer.hpp>

#include "mqtt/mqtt_message.h"

namespace veltrane {

namespace mqtt {

class OutgoingPool;

// A block of outgoing bytes, filled from the front; its bytes never move or change once
// written, so any number of queues may reference them.
struct OutgoingBlock {
  static constexpr std::size_t kBytes = 16 * 1024 - 32;  // with the fields: one 16 KiB allocation

  OutgoingPool* pool = nullptr;
  std::uint32_t references = 0;
  std::uint32_t used = 0;
  char data[kBytes];

  std::size_t room() const { return kBytes - used; }
};

// A counted reference to a block; the last one gives the block back to its pool.
class BlockRef {
 public:
  BlockRef() = default;
  explicit BlockRef(OutgoingBlock* block) : block_(block) {
    if (block_) ++block_->references;
  }
  BlockRef(const BlockRef& other) : BlockRef(other.block_) {}
  BlockRef(BlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BlockRef& operator=(BlockRef other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~BlockRef() { reset(); }
  void reset();
  OutgoingBlock* get() const { return block_; }
  OutgoingBlock* operator->() const { return block_; }
  OutgoingBlock& operator*() const { return *block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  OutgoingBlock* block_ = nullptr;
};

// Bytes in a block: where a shared PUBLISH was encoded.
struct BlockBytes {
  OutgoingBlock* block = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// The broker thread's outgoing blocks and the PUBLISH encoded last. One per BrokerCore; it must
// outlive every queue that took blocks from it (the core closes its connections first).
class OutgoingPool {
 public:
  // Free blocks kept for reuse at most (4 MiB); beyond that a block given back is freed.
  static constexpr std::size_t kMaxFreeBlocks = 256;
  // A QoS 0 PUBLISH up to this size is encoded once and shared between its subscribers.
  static constexpr std::size_t kMaxSharedPacket = 4096;

  OutgoingPool() = default;
  ~OutgoingPool();
  OutgoingPool(const OutgoingPool&) = delete;
  OutgoingPool& operator=(const OutgoingPool&) = delete;

  // A block with nothing in it, for the caller to fill.
  BlockRef take();
  // The bytes of a QoS 0 PUBLISH of the message with this retain flag, encoded once while it is
  // the message being routed; nothing when it is too large to share.
  std::optional<BlockBytes> shared_publish(const MessagePtr& message, bool retain);

  // Frees the free blocks that stayed unused since the last call; the core calls it once a
  // period, off the path of any message.
  void release_idle();
  // Memory in blocks, in use and free.
  std::size_t held_bytes() const { return (in_use_ + free_.size()) * sizeof(OutgoingBlock); }
  std::size_t free_blocks() const { return free_.size(); }
  std::size_t blocks_in_use() const { return in_use_; }

 private:
  friend class BlockRef;
  void give_back(OutgoingBlock* block);

  std::vector<OutgoingBlock*> free_;
  std::size_t in_use_ = 0;
  std::size_t least_free_ = 0;  // the fewest free blocks since release_idle last ran
  BlockRef current_;            // where shared packets are encoded
  // The message encoded last, its retain flag, and where its bytes are.
  MessagePtr shared_message_;
  bool shared_retain_ = false;
  BlockBytes shared_;
};

class OutgoingQueue {
 public:
  // Payloads at least this large are referenced instead of copied.
  static constexpr std::size_t kShareThreshold = 4096;
  // The most buffers one write hands to the socket.
  static constexpr std::size_t kMaxWriteBuffers = 64;
  // The most pieces of a queue that reference shared blocks (256 KiB of blocks).
  static constexpr std::size_t kMaxSharedPieces = 16;

  // Copies bytes to the end of the queue.
  void append(OutgoingPool& pool, std::string_view bytes);
  // A PUBLISH of the message at the given QoS, packet identifier (for QoS 1 and 2), DUP and
  // retain flags.
  void append_publish(OutgoingPool& pool, const MessagePtr& message, std::uint8_t qos,
                      std::uint16_t packet_id, bool dup, bool retain);

  std::size_t queued_bytes() const { return pending_ ? pending_->queued_bytes : 0; }
  bool empty() const { return queued_bytes() == 0; }

  // Replaces out with the bytes to write next, at most kMaxWriteBuffers buffers; they stay
  // unchanged until consume() is called.
  void next_buffers(std::vector<boost::asio::const_buffer>& out) const;
  // Drops n written bytes from the front.
  void consume(std::size_t n);

 private:
  // A run of bytes in a block, or a large payload in its message.
  struct Piece {
    BlockRef block;
    MessagePtr keep;
    const char* data = nullptr;
    std::size_t size = 0;
    bool shared = false;  // references bytes encoded for many queues
  };
  // The last piece when it is in a block of this queue's own that it may write on in, or nullptr.
  Piece* own_tail();
  // n bytes at the end of the queue, contiguous, in the queue's own block (n at most a block),
  // for the caller to fill; a new block when the last has not room for them.
  char* reserve(OutgoingPool& pool, std::size_t n);
  // References bytes of a shared block: extends the last piece when they follow it there; false
  // when that would start a piece over kMaxSharedPieces.
  bool append_block_bytes(const BlockBytes& bytes);

  // Made with the first byte queued, freed when everything is written.
  struct Pending {
    std::vector<Piece> pieces;
    std::size_t first = 0;          // pieces before it are written
    std::size_t first_offset = 0;   // bytes of pieces[first] already written
    std::size_t queued_bytes = 0;   // not yet written
    std::size_t shared_pieces = 0;  // pieces not yet written that reference shared blocks
  };
  Pending& pending() {
    if (!pending_) pending_ = std::make_unique<Pending>();
    return *pending_;
  }
  std::unique_ptr<Pending> pending_;
};

}  // namespace mqtt

}  // namespace veltrane
