// Outgoing queue and pool: pooled blocks, PUBLISH bytes shared between subscribers, references
// for large payloads. Broker thread.
#include "broker/mqtt_outgoing_queue.h"

#include <algorithm>
#include <cstring>

#include "mqtt/mqtt_codec.h"

namespace veltrane {

namespace mqtt {

namespace {

std::uint8_t publish_first_byte(std::uint8_t qos, bool dup, bool retain) {
  return static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 0x01 : 0));
}

// The remaining length of a PUBLISH of the message with this first byte.
std::size_t publish_remaining(const Message& message, std::uint8_t first_byte) {
  const bool with_id = (first_byte & 0x06) != 0;
  return 2 + message.topic.size() + (with_id ? 2 : 0) + message.payload.size();
}

}  // namespace

void BlockRef::reset() {
  if (block_ && --block_->references == 0) block_->pool->give_back(block_);
  block_ = nullptr;
}

OutgoingPool::~OutgoingPool() {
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
    least_free_ = std::min(least_free_, free_.size());
  }
  block->used = 0;
  ++in_use_;
  return BlockRef(block);
}

void OutgoingPool::give_back(OutgoingBlock* block) {
  --in_use_;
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
  if (free_.empty()) std::vector<OutgoingBlock*>().swap(free_);
  least_free_ = free_.size();
}

std::optional<BlockBytes> OutgoingPool::shared_publish(const MessagePtr& message,
                                                       std::uint8_t first_byte) {
  if (shared_message_ == message && shared_first_byte_ == first_byte) return shared_;
  const std::size_t remaining = publish_remaining(*message, first_byte);
  const std::size_t size = fixed_header_size(remaining) + remaining;
  if (size > kMaxSharedPacket) return std::nullopt;
  if (!current_ || current_->room() < size) current_ = take();
  std::string head;
  head.reserve(fixed_header_size(remaining) + 2);
  append_fixed_header(head, first_byte, remaining);
  append_u16(head, static_cast<std::uint16_t>(message->topic.size()));
  char* out = current_->data + current_->used;
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), message->topic.data(), message->topic.size());
  std::memcpy(out + head.size() + message->topic.size(), message->payload.data(),
              message->payload.size());
  shared_ = BlockBytes{current_.get(), current_->used, static_cast<std::uint32_t>(size)};
  current_->used += static_cast<std::uint32_t>(size);
  shared_message_ = message;
  shared_first_byte_ = first_byte;
  return shared_;
}

std::string_view OutgoingPool::publish_head(const MessagePtr& message, std::uint8_t first_byte) {
  if (head_message_ != message || head_first_byte_ != first_byte) {
    head_.clear();
    append_fixed_header(head_, first_byte, publish_remaining(*message, first_byte));
    append_text(head_, message->topic);
    head_message_ = message;
    head_first_byte_ = first_byte;
  }
  return head_;
}

void OutgoingQueue::append(OutgoingPool& pool, std::string_view bytes) {
  if (bytes.empty()) return;
  Pending& p = pending();
  p.queued_bytes += bytes.size();
  while (!bytes.empty()) {
    Piece* tail = p.pieces.empty() ? nullptr : &p.pieces.back();
    // Bytes are added to the queue's last block only while nobody else references it and they
    // follow on directly.
    const bool extend = tail && tail->block && tail->block->references == 1 &&
                        tail->data + tail->size == tail->block->data + tail->block->used &&
                        tail->block->room() > 0;
    if (!extend) {
      BlockRef block = pool.take();
      const char* start = block->data;
      tail = &p.pieces.emplace_back(Piece{std::move(block), {}, start, 0});
    }
    OutgoingBlock& block = *tail->block;
    const std::size_t n = std::min(bytes.size(), block.room());
    std::memcpy(block.data + block.used, bytes.data(), n);
    block.used += static_cast<std::uint32_t>(n);
    tail->size += n;
    bytes.remove_prefix(n);
  }
}

bool OutgoingQueue::append_block_bytes(const BlockBytes& bytes) {
  Pending& p = pending();
  const char* start = bytes.block->data + bytes.offset;
  if (!p.pieces.empty()) {
    Piece& tail = p.pieces.back();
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
  const std::uint8_t first_byte = publish_first_byte(qos, dup, retain);
  if (qos == 0) {
    if (const auto shared = pool.shared_publish(message, first_byte)) {
      if (append_block_bytes(*shared)) return;
      return append(pool, std::string_view(shared->block->data + shared->offset, shared->size));
    }
  }
  append(pool, pool.publish_head(message, first_byte));
  if (qos > 0) {
    const char id[2] = {static_cast<char>(packet_id >> 8), static_cast<char>(packet_id & 0xFF)};
    append(pool, std::string_view(id, 2));
  }
  const std::string& payload = message->payload;
  if (payload.size() < kShareThreshold) return append(pool, payload);
  Pending& p = pending();
  p.queued_bytes += payload.size();
  p.pieces.push_back(Piece{{}, message, payload.data(), payload.size()});
}

void OutgoingQueue::next_buffers(std::vector<boost::asio::const_buffer>& out) const {
  out.clear();
  if (!pending_) return;
  const Pending& p = *pending_;
  for (std::size_t index = p.first; index < p.pieces.size() && out.size() < kMaxWriteBuffers;
       ++index) {
    const Piece& piece = p.pieces[index];
    const std::size_t skip = index == p.first ? p.first_offset : 0;
    out.emplace_back(piece.data + skip, piece.size - skip);
  }
}

void OutgoingQueue::consume(std::size_t n) {
  if (!pending_) return;
  Pending& p = *pending_;
  p.queued_bytes -= n;
  n += p.first_offset;
  while (p.first < p.pieces.size() && n >= p.pieces[p.first].size) {
    n -= p.pieces[p.first].size;
    if (p.pieces[p.first].shared) --p.shared_pieces;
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
