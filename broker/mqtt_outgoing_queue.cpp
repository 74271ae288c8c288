// Outgoing queue and pool: pooled blocks, PUBLISH bytes shared between subscribers, references
// for large payloads. Broker thread.
#include "broker/mqtt_outgoing_queue.h"

#include <algorithm>
#include <cstring>

#include "mqtt/mqtt_codec.h"

namespace veltrane {

namespace mqtt {

namespace {

// Every shared encoding passes QoS 0, packet id 0 and no DUP, so only the message and the retain
// flag vary between subscribers.
Publish publish_of(const Message& message, std::uint8_t qos, std::uint16_t packet_id, bool dup,
                   bool retain) {
  return Publish{dup, qos, retain, message.topic, packet_id, message.payload};
}

}  // namespace

void BlockRef::reset() {
  // The block goes back to its pool only when its last reference drops.
  if (block_ && --block_->references == 0) block_->pool->give_back(block_);
  block_ = nullptr;
}

OutgoingPool::~OutgoingPool() {
  // Dropping the current block first lets give_back put it on the free list, so the loop below
  // deletes it too.
  current_.reset();
  for (OutgoingBlock* block : free_) delete block;
}

BlockRef OutgoingPool::take() {
  OutgoingBlock* block;
  if (free_.empty()) {
    block = new OutgoingBlock;
    block->pool = this;
  } else {
    block = free_.back();
    free_.pop_back();
    // least_free_ is the free list's low-water mark; release_idle frees that many. E.g. a list of
    // 10 that dipped to 3 since the last sweep frees 3 blocks.
    least_free_ = std::min(least_free_, free_.size());
  }
  block->used = 0;
  ++in_use_;
  return BlockRef(block);
}

void OutgoingPool::give_back(OutgoingBlock* block) {
  --in_use_;
  // Beyond kMaxFreeBlocks a returned block is deleted, capping the free list.
  if (free_.size() >= kMaxFreeBlocks) {
    delete block;
    return;
  }
  free_.push_back(block);
}

void OutgoingPool::release_idle() {
  // The fewest free blocks since the last call were not needed at any moment since then.
  const std::size_t idle = std::min(least_free_, free_.size());
  for (std::size_t i = 0; i < idle; ++i) {
    delete free_.back();
    free_.pop_back();
  }
  // Swapping with an empty vector releases the vector's own storage as well.
  if (free_.empty()) std::vector<OutgoingBlock*>().swap(free_);
  least_free_ = free_.size();
}

std::optional<BlockBytes> OutgoingPool::shared_publish(const MessagePtr& message, bool retain) {
  // Repeated calls for the same message and retain flag return the same bytes, so a message is
  // encoded once however many subscribers get it.
  if (shared_message_ == message && shared_retain_ == retain) return shared_;
  const Publish packet = publish_of(*message, 0, 0, false, retain);
  const std::size_t size = publish_head_size(packet) + packet.payload.size();
  if (size > kMaxSharedPacket) return std::nullopt;
  // A packet never straddles blocks: size is at most kMaxSharedPacket, which is less than kBytes,
  // so it always fits a fresh block.
  if (!current_ || current_->room() < size) current_ = take();
  char* const payload = write_publish_head(current_->data + current_->used, packet);
  std::memcpy(payload, packet.payload.data(), packet.payload.size());
  // The offset is read before used advances, so it points at this packet's first byte.
  shared_ = BlockBytes{current_.get(), current_->used, static_cast<std::uint32_t>(size)};
  current_->used += static_cast<std::uint32_t>(size);
  shared_message_ = message;
  shared_retain_ = retain;
  return shared_;
}

OutgoingQueue::Piece* OutgoingQueue::own_tail() {
  if (!pending_ || pending_->pieces.empty()) return nullptr;
  Piece& tail = pending_->pieces.back();
  // Bytes are added to the queue's last block only while nobody else references it and they
  // follow on directly.
  const bool own = tail.block && tail.block->references == 1 &&
                   tail.data + tail.size == tail.block->data + tail.block->used;
  return own ? &tail : nullptr;
}

char* OutgoingQueue::reserve(OutgoingPool& pool, std::size_t n) {
  Piece* tail = own_tail();
  // n is never split, so the caller gets one contiguous region; a new piece starts empty at its
  // block's start.
  if (!tail || tail->block->room() < n) {
    BlockRef block = pool.take();
    const char* start = block->data;
    tail = &pending().pieces.emplace_back(Piece{std::move(block), {}, start, 0});
  }
  OutgoingBlock& block = *tail->block;
  char* const out = block.data + block.used;
  block.used += static_cast<std::uint32_t>(n);
  tail->size += n;
  pending_->queued_bytes += n;
  return out;
}

void OutgoingQueue::append(OutgoingPool& pool, std::string_view bytes) {
  while (!bytes.empty()) {
    Piece* tail = own_tail();
    const std::size_t room = tail ? tail->block->room() : 0;
    // With no writable tail, up to a whole block is taken. E.g. 20000 bytes with 1000 free in the
    // tail go as 1000, 16352 and 2648.
    const std::size_t n = std::min(bytes.size(), room > 0 ? room : OutgoingBlock::kBytes);
    std::memcpy(reserve(pool, n), bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

bool OutgoingQueue::append_block_bytes(const BlockBytes& bytes) {
  Pending& p = pending();
  const char* start = bytes.block->data + bytes.offset;
  if (!p.pieces.empty()) {
    Piece& tail = p.pieces.back();
    // Consecutive shared packets in one block extend one piece and do not count again against
    // kMaxSharedPieces.
    if (tail.block.get() == bytes.block && tail.data + tail.size == start) {
      tail.size += bytes.size;
      p.queued_bytes += bytes.size;
      return true;
    }
  }
  if (p.shared_pieces >= kMaxSharedPieces) return false;
  p.pieces.push_back(Piece{BlockRef(bytes.block), {}, start, bytes.size, true});
  ++p.shared_pieces;
  p.queued_bytes += bytes.size;
  return true;
}

void OutgoingQueue::append_publish(OutgoingPool& pool, const MessagePtr& message, std::uint8_t qos,
                                   std::uint16_t packet_id, bool dup, bool retain) {
  if (qos == 0) {
    if (const auto shared = pool.shared_publish(message, retain)) {
      if (append_block_bytes(*shared)) return;
      // Past the piece limit the shared bytes are copied into the queue's own blocks.
      return append(pool, std::string_view(shared->block->data + shared->offset, shared->size));
    }
  }
  // Written in place, in one piece of the queue's own block when it is small enough.
  const Publish packet = publish_of(*message, qos, packet_id, dup, retain);
  const std::size_t head = publish_head_size(packet);
  const bool copy_payload = packet.payload.size() < kShareThreshold;
  const std::size_t size = head + (copy_payload ? packet.payload.size() : 0);
  // Up to 4096 bytes can be reserved contiguously; anything larger goes through append, which
  // splits it across blocks.
  if (size <= OutgoingPool::kMaxSharedPacket) {
    char* const payload = write_publish_head(reserve(pool, size), packet);
    if (copy_payload) std::memcpy(payload, packet.payload.data(), packet.payload.size());
  } else {
    std::string bytes(head, '\0');
    write_publish_head(bytes.data(), packet);
    append(pool, bytes);
    if (copy_payload) append(pool, packet.payload);
  }
  if (copy_payload) return;
  Pending& p = pending();
  p.queued_bytes += packet.payload.size();
  // The piece holds no block; keep holds the message, so the payload stays valid until it is
  // written.
  p.pieces.push_back(Piece{{}, message, packet.payload.data(), packet.payload.size()});
}

void OutgoingQueue::next_buffers(std::vector<boost::asio::const_buffer>& out) const {
  out.clear();
  if (!pending_) return;
  const Pending& p = *pending_;
  for (std::size_t index = p.first; index < p.pieces.size() && out.size() < kMaxWriteBuffers;
       ++index) {
    const Piece& piece = p.pieces[index];
    // Only the first piece can be partly written, so only it skips first_offset bytes.
    const std::size_t skip = index == p.first ? p.first_offset : 0;
    out.emplace_back(piece.data + skip, piece.size - skip);
  }
}

void OutgoingQueue::consume(std::size_t n) {
  if (!pending_) return;
  Pending& p = *pending_;
  p.queued_bytes -= n;
  // Counting from the start of pieces[first] drops a piece once all its bytes are written. E.g.
  // first_offset 100, size 300, n 250: n becomes 350, the piece goes and 50 becomes the new
  // first_offset.
  n += p.first_offset;
  while (p.first < p.pieces.size() && n >= p.pieces[p.first].size) {
    n -= p.pieces[p.first].size;
    if (p.pieces[p.first].shared) --p.shared_pieces;
    // Resetting the slot releases its block reference and message at once, although the slot
    // stays.
    p.pieces[p.first] = Piece{};
    ++p.first;
  }
  p.first_offset = n;
  if (p.first == p.pieces.size()) {
    pending_.reset();  // everything is written: an idle connection holds no queue memory
  } else if (p.first >= 64 && p.first * 2 >= p.pieces.size()) {
    p.pieces.erase(p.pieces.begin(), p.pieces.begin() + static_cast<std::ptrdiff_t>(p.first));
    p.first = 0;
  }
}

}  // namespace mqtt

}  // namespace veltrane
