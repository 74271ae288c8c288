// Outgoing queue: chunked copy for small packets, references for large payloads.
#include "broker/mqtt_outgoing_queue.h"

#include <algorithm>

#include "mqtt/mqtt_codec.h"

namespace veltrane {

namespace mqtt {

std::string& OutgoingQueue::tail_for(std::size_t size) {
  if (!pending_) pending_ = std::make_unique<Pending>();
  auto& chunks = pending_->chunks;
  if (chunks.size() > pending_->sealed && !chunks.back().keep &&
      chunks.back().owned.size() + size <= std::max(kChunkBytes, chunks.back().owned.capacity())) {
    return chunks.back().owned;
  }
  Chunk& chunk = chunks.emplace_back();
  chunk.owned.reserve(std::max(size, std::min<std::size_t>(kChunkBytes, size * 8)));
  return chunk.owned;
}

void OutgoingQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  tail_for(bytes.size()).append(bytes);
  pending_->queued_bytes += bytes.size();
}

void OutgoingQueue::append_publish(const MessagePtr& message, std::uint8_t qos,
                                   std::uint16_t packet_id, bool dup, bool retain) {
  const std::string& topic = message->topic;
  const std::string& payload = message->payload;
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
    pending_->chunks.push_back(Chunk{{}, message, payload});
  } else {
    tail.append(payload);
  }
  pending_->queued_bytes += head_size + payload.size();
}

void OutgoingQueue::next_buffers(std::vector<boost::asio::const_buffer>& out) {
  out.clear();
  if (!pending_) return;
  Pending& p = *pending_;
  std::size_t index = p.first;
  for (; index < p.chunks.size() && out.size() < kMaxWriteBuffers; ++index) {
    std::string_view bytes = p.chunks[index].bytes();
    if (index == p.first) bytes.remove_prefix(p.first_offset);
    out.emplace_back(bytes.data(), bytes.size());
  }
  p.sealed = index;
}

void OutgoingQueue::consume(std::size_t n) {
  if (!pending_) return;
  Pending& p = *pending_;
  p.queued_bytes -= n;
  n += p.first_offset;
  while (p.first < p.chunks.size() && n >= p.chunks[p.first].bytes().size()) {
    n -= p.chunks[p.first].bytes().size();
    p.chunks[p.first] = Chunk{};
    ++p.first;
  }
  p.first_offset = n;
  p.sealed = 0;
  if (p.first == p.chunks.size()) {
    pending_.reset();  // everything is written: an idle connection holds no queue memory
  } else if (p.first >= 64 && p.first * 2 >= p.chunks.size()) {
    p.chunks.erase(p.chunks.begin(), p.chunks.begin() + static_cast<std::ptrdiff_t>(p.first));
    p.first = 0;
  }
}

}  // namespace mqtt

}  // namespace veltrane
