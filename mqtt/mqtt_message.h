// An application message as the broker routes it: created once per PUBLISH (or will) and shared,
// immutable, by every subscriber queue, session and the retained store that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltrane {

namespace mqtt {

struct Message {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  // The broker's log's number for it once a persistent session queued it (0 until then); set on
  // the broker thread, which alone shares the message.
  mutable std::uint64_t stored_id = 0;
};

using MessagePtr = std::shared_ptr<const Message>;

}  // namespace mqtt

}  // namespace veltrane
