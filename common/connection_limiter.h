// Caps on the connections of one protocol: in all, and from any one address, so that one
// protocol cannot take the descriptors the other needs and one address cannot take a protocol's
// whole share. A connection holds a Slot while it lives. Over a cap a connection may still get a
// reserve slot (a few places kept for the hub's own login, which must never be shut out); a
// reserve slot can be promoted to a counted one. A refusal prints one line per episode (the
// first refusal after an admission), for the cap in all and for each address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <utility>
#include <boost/asio/ip/address.hpp>

#include "common/hub_settings.h"
#include "common/log.h"

namespace veltrane {

// Owned by the thread of the protocol's event loop; not thread-safe. Outlives every Slot.
class ConnectionLimiter {
 public:
  struct Limits {
    std::size_t max_connections = 0;              // 0: no cap
    std::size_t max_connections_per_address = 0;  // 0: no cap
    std::size_t reserve = 0;                      // places over the caps, for the hub's login
  };

 private:
  // The connections counted under one address, or (with no key) those in the reserve. Its
  // place in the limiter never moves, so that a slot can point at it.
  struct Tally {
    ConnectionLimiter* limiter = nullptr;
    const std::string* key = nullptr;  // the address as text (the map's key); none: the reserve
    std::size_t open = 0;
    bool refusing = false;  // the line for this address was printed in this episode
  };

 public:
  // An admitted connection's claim; releases it when destroyed or reset. Empty when refused.
  // Every connection holds one, so it is a single pointer: to its address's tally, or to the
  // reserve's.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : tally_(std::exchange(other.tally_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        tally_ = std::exchange(other.tally_, nullptr);
      }
      return *this;
    }
    ~Slot() { reset(); }
    explicit operator bool() const { return tally_ != nullptr; }
    // True for a place in the reserve: only the hub's own login may use it.
    bool reserve() const { return tally_ != nullptr && tally_->key == nullptr; }
    void reset() {
      if (tally_) {
        Tally& tally = *std::exchange(tally_, nullptr);
        tally.limiter->release(tally);
      }
    }

   private:
    friend class ConnectionLimiter;
    explicit Slot(Tally* tally) : tally_(tally) {}
    Tally* tally_ = nullptr;
  };

  // The settings of the two caps, as the lines name them.
  struct CapSettings {
    std::string total;        // "mqtt_max_connections"
    std::string per_address;  // "mqtt_max_connections_per_address"
  };
  // protocol names the lines ("MQTT", "HTTP") and area is where they are printed; settings
  // names the caps' settings in them; noun is what is counted ("connection"; the broker counts
  // its sessions with another limiter, "session", under mqtt_max_sessions and
  // mqtt_max_sessions_per_address).
  ConnectionLimiter(std::string protocol, LogArea area, CapSettings settings, Limits limits,
                    std::string noun = "connection");
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // A slot for a new connection from address: a counted one within the caps, else a reserve
  // one while the reserve has room, else an empty one.
  Slot admit(const boost::asio::ip::address& address);
  // Makes a reserve slot a counted one under address, the connection's (over the caps: the
  // hub's own login).
  void promote(Slot& slot, const boost::asio::ip::address& address);

  std::size_t open_connections() const { return total_; }
  std::size_t reserve_in_use() const { return reserve_.open; }
  const Limits& limits() const { return limits_; }

 private:
  // A reserve slot while the reserve has room, else an empty one.
  Slot refuse();
  // The tally of an address, made when it has none.
  Tally& tally_of(std::string key);
  void release(Tally& tally);

  std::string protocol_;
  LogArea area_;
  CapSettings settings_;
  std::string noun_;
  Limits limits_;
  std::size_t total_ = 0;
  bool refusing_ = false;
  Tally reserve_{this, nullptr, 0, false};            // its open count: the reserve in use
  std::unordered_map<std::string, Tally> addresses_;  // only addresses with connections
};

// The default caps for a process that may hold open_file_limit descriptors: half of them (less
// a reserve for files and the hub's own connections) for MQTT, a quarter for HTTP; one address
// may take a quarter of a protocol's share.
ConnectionLimiter::Limits default_connection_limits(std::string_view protocol_prefix,
                                                    std::size_t open_file_limit);
// The defaults for the process's current descriptor limit, with the caps the settings set in
// their place (0: no cap).
ConnectionLimiter::Limits connection_limits_from_settings(const ConnectionCapSettings& caps,
                                                          std::string_view protocol_prefix);
// The process's current soft limit on open descriptors.
std::size_t open_file_limit();

}  // namespace veltrane
