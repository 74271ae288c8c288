// StreamEventGuard: address blocks compared bit by bit, the token compared in constant time
// through fixed-size digests.
#include "access/stream_event_guard.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <utility>
#include <boost/asio/ip/address.hpp>

#include "common/log.h"
#include "common/hub_settings.h"
#include "common/sodium_init.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// Makes a block of one address: prefix 32 for IPv4, 128 for IPv6. parse_address_blocks may narrow
// the prefix afterwards.
std::optional<AddressBlock> block_of_address(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  AddressBlock block;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    block.prefix = 32;
  } else {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      return block_of_address(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string());
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    block.v6 = true;
    block.prefix = 128;
  }
  return block;
}

// Computes a 32-byte unkeyed generic hash of the text. Tokens of any length thus compare as
// equal-sized digests through sodium_memcmp.
std::array<unsigned char, 32> digest_of(std::string_view text) {
  (void)sodium_ready();
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return digest;
}

}  // namespace

std::optional<std::vector<AddressBlock>> parse_address_blocks(std::string_view text) {
  std::vector<AddressBlock> blocks;
  std::size_t at = 0;
  // Separators are skipped one at a time, so "a,, b" gives two blocks. Empty text gives an empty
  // list, not nullopt.
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == ',' || text[at] == '\t') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" ,\t", at), text.size());
    const std::string_view item = text.substr(at, end - at);
    at = end;
    const std::size_t slash = item.find('/');
    // For an item without '/', substr(0, npos) is the whole item.
    auto block = block_of_address(item.substr(0, slash));
    if (!block) return std::nullopt;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      int prefix = -1;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (ec != std::errc() || ptr != digits.data() + digits.size() || prefix < 0 ||
          prefix > block->prefix) {
        return std::nullopt;
      }
      // Address bits beyond the prefix are kept as written; address_in_blocks never looks at them.
      block->prefix = prefix;
    }
    blocks.push_back(*block);
  }
  return blocks;
}

bool address_in_blocks(std::string_view address, const std::vector<AddressBlock>& blocks) {
  const auto caller = block_of_address(address);
  if (!caller) return false;
  for (const AddressBlock& block : blocks) {
    // IPv4 and IPv6 blocks never match each other; mapped addresses were already turned into IPv4
    // on both sides.
    if (block.v6 != caller->v6) continue;
    bool inside = true;
    for (int bit = 0; bit < block.prefix && inside; ++bit) {
      const int byte = bit / 8;
      const int mask = 0x80 >> (bit % 8);
      inside = (block.bytes[byte] & mask) == (caller->bytes[byte] & mask);
    }
    if (inside) return true;
  }
  return false;
}

StreamEventGuard::StreamEventGuard(std::vector<AddressBlock> allow,
                                   std::optional<std::string> token) {
  // An empty list leaves allow_ unset, which means no address check at all rather than refusing
  // everyone. Likewise an empty token sets no token check.
  if (!allow.empty()) allow_ = std::move(allow);
  if (token && !token->empty()) token_digest_ = digest_of(*token);
}

std::optional<StreamEventGuard> StreamEventGuard::from_settings(const StreamSettings& settings) {
  std::vector<AddressBlock> allow;
  // An unset events_allow leaves allow empty, and the constructor turns that into no address
  // check.
  if (const auto& text = settings.events_allow) {
    auto parsed = parse_address_blocks(*text);
    if (!parsed) {
      log_line(LogLevel::error, LogArea::api,
               "stream_events_allow must list address blocks such as \"127.0.0.1/32, "
               "10.0.0.0/8\"; start-up stopped.");
      return std::nullopt;
    }
    allow = std::move(*parsed);
  }
  return StreamEventGuard(std::move(allow), settings.events_token);
}

bool StreamEventGuard::admits(const HttpRequest& request) const {
  if (allow_ && !address_in_blocks(request.remote_address, *allow_)) return false;
  if (token_digest_) {
    // The query's token is read into a 256-byte buffer; a get_http_var result below 1 refuses the
    // caller.
    char token[256] = {};
    if (get_http_var(request.query_string, "token", token) < 1) return false;
    const auto given = digest_of(token);
    // Compares the two digests rather than the token texts.
    if (sodium_memcmp(given.data(), token_digest_->data(), given.size()) != 0) return false;
  }
  return true;
}

}  // namespace veltrane
