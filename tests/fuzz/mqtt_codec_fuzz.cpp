// Fuzzes the MQTT decoder: any byte stream decodes packet by packet without reading past its
// end, every packet it accepts encodes again to bytes that decode to one whole packet, and the
// acknowledgement shortcut agrees with the decoder wherever it takes a packet.
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/mqtt_codec.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that ASan sees any read past its end.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto result = mqtt::decode_next(rest, 64 * 1024);
    if (const auto ack = mqtt::decode_ack(rest)) {
      const auto* decoded = std::get_if<mqtt::Ack>(&result.packet);
      FUZZ_CHECK(result.status == mqtt::DecodeStatus::kComplete && result.consumed == 4);
      FUZZ_CHECK(decoded && decoded->type == ack->type && decoded->packet_id == ack->packet_id);
    }
    if (result.status != mqtt::DecodeStatus::kComplete) break;
    FUZZ_CHECK(result.consumed > 0 && result.consumed <= rest.size());
    const std::string again =
        std::visit([](const auto& packet) { return mqtt::encode(packet); }, result.packet);
    const auto redecoded = mqtt::decode_next(again, 64 * 1024 + 16);
    FUZZ_CHECK(redecoded.status == mqtt::DecodeStatus::kComplete);
    FUZZ_CHECK(redecoded.consumed == again.size());
    FUZZ_CHECK(redecoded.packet.index() == result.packet.index());
    rest.remove_prefix(result.consumed);
  }
  return 0;
}
