// ConnectionLimiter: counting, refusing, the reserve, one line per episode; the default caps.
#include "common/connection_limiter.h"

#include <algorithm>
#include <cstdint>

#include "common/log.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace veltrane {

namespace {

// Descriptors kept out of both shares: the store, static files, the listeners, the publisher.
constexpr std::size_t kReservedDescriptors = 64;

}  // namespace

ConnectionLimiter::ConnectionLimiter(std::string protocol, LogArea area, CapSettings settings,
                                     Limits limits, std::string noun)
    : protocol_(std::move(protocol)),
      area_(area),
      settings_(std::move(settings)),
      noun_(std::move(noun)),
      limits_(limits) {}

// A reserve place is counted only in reserve_.open, never in total_ or in an address's tally. With
// a reserve of 0, which the defaults give, every refusal returns an empty slot.
ConnectionLimiter::Slot ConnectionLimiter::refuse() {
  if (reserve_.open >= limits_.reserve) return Slot();
  ++reserve_.open;
  return Slot(&reserve_);
}

// try_emplace leaves an existing tally untouched. A new tally points at the map's own key, which
// stays put because unordered_map does not move its elements when it rehashes.
ConnectionLimiter::Tally& ConnectionLimiter::tally_of(std::string key) {
  const auto [entry, made] = addresses_.try_emplace(std::move(key));
  if (made) entry->second = Tally{this, &entry->first, 0, false};
  return entry->second;
}

ConnectionLimiter::Slot ConnectionLimiter::admit(const boost::asio::ip::address& address) {
  std::string key = address.to_string();
  // The cap in all is tested before the address's tally is looked up, so a refusal on it adds no
  // entry to addresses_.
  if (limits_.max_connections > 0 && total_ >= limits_.max_connections) {
    if (!refusing_) {
      log_line(LogLevel::warning, area_,
               "%s %s from %s refused: %zu %ss open, the most allowed (%s)", protocol_.c_str(),
               noun_.c_str(), key.c_str(), total_, noun_.c_str(), settings_.total.c_str());
      refusing_ = true;
    }
    return refuse();
  }
  Tally& from = tally_of(std::move(key));
  // Whenever this cap refuses, from.open is at least 1, so the address was already in the map; a
  // new entry, with open 0, is always admitted.
  if (limits_.max_connections_per_address > 0 && from.open >= limits_.max_connections_per_address) {
    if (!from.refusing) {
      log_line(LogLevel::warning, area_,
               "%s %s from %s refused: %zu %ss open from that address, the most allowed (%s)",
               protocol_.c_str(), noun_.c_str(), from.key->c_str(), from.open, noun_.c_str(),
               settings_.per_address.c_str());
      from.refusing = true;
    }
    return refuse();
  }
  // An admission ends both episodes, so the next refusal on either cap prints its line again.
  ++from.open;
  from.refusing = false;
  ++total_;
  refusing_ = false;
  return Slot(&from);
}

void ConnectionLimiter::promote(Slot& slot, const boost::asio::ip::address& address) {
  // Counted and empty slots are left as they are. Moving the slot into the address's tally checks
  // no cap, so total_ may end above max_connections.
  if (!slot.reserve()) return;
  Tally& to = tally_of(address.to_string());
  --reserve_.open;
  ++to.open;
  ++total_;
  slot.tally_ = &to;
}

void ConnectionLimiter::release(Tally& tally) {
  --tally.open;
  // The reserve's count is not part of total_, so releasing a reserve slot stops here.
  if (&tally == &reserve_) return;
  --total_;
  // The last connection of an address drops its entry, which destroys this tally; Slot::reset has
  // already cleared its pointer to it.
  if (tally.open == 0) addresses_.erase(addresses_.find(*tally.key));
}

ConnectionLimiter::Limits default_connection_limits(std::string_view protocol_prefix,
                                                    std::size_t open_file_limit) {
  // With open_file_limit 1024, usable is 960: MQTT's share is 480 with 120 per address, and any
  // other prefix gets 240 with 60 per address. At a limit of 128 or less, usable is 64. The
  // reserve is always 0.
  const std::size_t usable = open_file_limit > 2 * kReservedDescriptors
                                 ? open_file_limit - kReservedDescriptors
                                 : kReservedDescriptors;
  const std::size_t parts = protocol_prefix == "mqtt" ? 2 : 4;
  const std::size_t share = std::max<std::size_t>(usable / parts, 16);
  return {share, std::max<std::size_t>(share / 4, 4), 0};
}

ConnectionLimiter::Limits connection_limits_from_settings(const ConnectionCapSettings& caps,
                                                          std::string_view protocol_prefix) {
  ConnectionLimiter::Limits limits = default_connection_limits(protocol_prefix, open_file_limit());
  // A cap that is set replaces the default; a cap set to 0 means no cap.
  if (caps.max_connections)
    limits.max_connections = static_cast<std::size_t>(*caps.max_connections);
  if (caps.max_connections_per_address) {
    limits.max_connections_per_address =
        static_cast<std::size_t>(*caps.max_connections_per_address);
  }
  return limits;
}

std::size_t open_file_limit() {
#if defined(_WIN32)
  return 8192;  // sockets are not counted against a descriptor limit there
#else
  rlimit limit{};
  // A failed call, or an unlimited soft limit, gives 1 << 20.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
#endif
}

}  // namespace veltrane
