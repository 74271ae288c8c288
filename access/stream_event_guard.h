// The two guards an operator can put in front of the stream-event endpoints, both off by default
// because media servers post events without any credentials: an allow-list of caller addresses
// (setting stream_events_allow, CIDR blocks such as "127.0.0.1/32, 10.0.0.0/8") and a secret
// token that the callback URL carries in its query (setting stream_events_token; the media
// server calls ".../api/rtmp/play?token=<secret>"). With both set, a caller must pass both.
//
// Built on the main thread at start-up, then only read on the web thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"

namespace veltrane {

struct StreamSettings;

// One CIDR block over IPv4 or IPv6 addresses.
struct AddressBlock {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;
};

// "a/n, b" (blanks or commas between blocks; an address alone is a block of one); nullopt when
// any block is malformed.
std::optional<std::vector<AddressBlock>> parse_address_blocks(std::string_view text);
// True when address (as text) lies in one of blocks.
bool address_in_blocks(std::string_view address, const std::vector<AddressBlock>& blocks);

class StreamEventGuard {
 public:
  // The guard the settings describe; nullopt after printing why the allow-list is malformed.
  static std::optional<StreamEventGuard> from_settings(const StreamSettings& settings);
  StreamEventGuard() = default;
  StreamEventGuard(std::vector<AddressBlock> allow, std::optional<std::string> token);

  // True when neither guard is on: every caller is admitted.
  bool open() const { return !allow_ && !token_digest_; }
  // True when the request's caller may post events.
  bool admits(const HttpRequest& request) const;

 private:
  std::optional<std::vector<AddressBlock>> allow_;
  std::optional<std::array<unsigned char, 32>> token_digest_;
};

}  // namespace veltrane
