// The bytes waiting to go out on one connection. Small packets are copied into shared chunks so
// that one write carries many of them; large payloads are not copied but referenced from their
// shared message. Nothing is allocated while the queue is empty, and an empty queue is one null
// pointer (every connection has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utility>
#include <boost/asio/buffer.hpp>

#include "mqtt/mqtt_message.h"

namespace veltrane {

namespace mqtt {

class OutgoingQueue {
 public:
  // Payloads at least this large are referenced instead of copied.
  static constexpr std::size_t kShareThreshold = 4096;
  // Copied packets are gathered into chunks of about this size.
  static constexpr std::size_t kChunkBytes = 16 * 1024;
  // The most buffers one write hands to the socket.
  static constexpr std::size_t kMaxWriteBuffers = 64;

  void append(std::string_view bytes);
  // A PUBLISH of the message at the given QoS, packet identifier (for QoS 1 and 2), DUP and
  // retain flags.
  void append_publish(const MessagePtr& message, std::uint8_t qos, std::uint16_t packet_id,
                      bool dup, bool retain);

  std::size_t queued_bytes() const { return pending_ ? pending_->queued_bytes : 0; }
  bool empty() const { return queued_bytes() == 0; }

  // Replaces out with the bytes to write next, at most kMaxWriteBuffers buffers; they stay
  // unchanged until consume() is called.
  void next_buffers(std::vector<boost::asio::const_buffer>& out);
  // Drops n written bytes from the front.
  void consume(std::size_t n);

 private:
  struct Chunk {
    std::string owned;  // copied bytes, when keep is empty
    MessagePtr keep;    // the message whose payload `view` points into
    std::string_view view;
    std::string_view bytes() const { return keep ? view : std::string_view(owned); }
  };
  // The chunk that copied bytes can be appended to, made when needed.
  std::string& tail_for(std::size_t size);

  // Made with the first byte queued, freed when everything is written.
  struct Pending {
    std::vector<Chunk> chunks;
    std::size_t first = 0;         // chunks before it are written
    std::size_t first_offset = 0;  // bytes of chunks[first] already written
    std::size_t sealed = 0;        // chunks up to here are handed to a write: append nothing
    std::size_t queued_bytes = 0;  // not yet written
  };
  std::unique_ptr<Pending> pending_;
};

}  // namespace mqtt

}  // namespace veltrane
