// Outgoing queue: chunked copy for small packets, references for large payloads.
#include "mqtt/mqtt_outgoing_queue.h"

#include <algorithm>

#include "mqtt/mqtt_codec.h"

namespace mqtt {

// Reuse the last chunk only if no pending write holds it (index at or past sealed_), it owns its
// bytes rather than a message, and the result stays within kChunkBytes or its capacity.
std::string& OutgoingQueue::tail_for(std::size_t size) {
  if (chunks_.size() > sealed_ && !chunks_.back().keep &&
      chunks_.back().owned.size() + size <=
          std::max(kChunkBytes, chunks_.back().owned.capacity())) {
    return chunks_.back().owned;
  }
  Chunk& chunk = chunks_.emplace_back();
  // Eight times the request up to kChunkBytes, never below the request: 100 bytes reserve 800 when
  // kChunkBytes is larger.
  chunk.owned.reserve(std::max(size, std::min<std::size_t>(kChunkBytes, size * 8)));
  return chunk.owned;
}

void OutgoingQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  tail_for(bytes.size()).append(bytes);
  queued_bytes_ += bytes.size();
}

void OutgoingQueue::append_publish(const MessagePtr& message, std::uint8_t qos,
                                   std::uint16_t packet_id, bool dup, bool retain) {
  const std::string& topic = message->topic;
  const std::string& payload = message->payload;
  // Topic length prefix, topic, a packet id only above QoS 0, then payload: topic "a/b", QoS 1 and
  // 10 payload bytes give 2+3+2+10 = 17.
  const std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  const auto first_byte =
      static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 0x01 : 0));
  const bool share = payload.size() >= kShareThreshold;
  const std::size_t head_size = fixed_header_size(remaining) + remaining - payload.size();
  std::string& tail = tail_for(share ? head_size : head_size + payload.size());
  append_fixed_header(tail, first_byte, remaining);
  append_text(tail, topic);
  if (qos > 0) append_u16(tail, packet_id);
  if (share) {
    // The chunk keeps the message alive, so its payload stays valid until written, and it takes no
    // appends.
    chunks_.push_back(Chunk{{}, message, payload});
  } else {
    tail.append(payload);
  }
  queued_bytes_ += head_size + payload.size();
}

void OutgoingQueue::next_buffers(std::vector<boost::asio::const_buffer>& out) {
  out.clear();
  std::size_t index = first_;
  for (; index < chunks_.size() && out.size() < kMaxWriteBuffers; ++index) {
    std::string_view bytes = chunks_[index].bytes();
    if (index == first_) bytes.remove_prefix(first_offset_);
    out.emplace_back(bytes.data(), bytes.size());
  }
  // Chunks now referenced by the write are sealed, because appending could reallocate them under
  // its buffers.
  sealed_ = index;
}

void OutgoingQueue::consume(std::size_t n) {
  queued_bytes_ -= n;
  // Counted from the first chunk's start: offset 5, chunks of 10 and 20, and 12 written leave
  // offset 7 in the second.
  n += first_offset_;
  while (first_ < chunks_.size() && n >= chunks_[first_].bytes().size()) {
    n -= chunks_[first_].bytes().size();
    chunks_[first_] = Chunk{};
    ++first_;
  }
  first_offset_ = n;
  sealed_ = 0;
  if (first_ == chunks_.size()) {
    // Everything is written: give the memory back so an idle connection holds none.
    chunks_ = {};
    first_ = 0;
    first_offset_ = 0;
  } else if (first_ >= 64 && first_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

}  // namespace mqtt
