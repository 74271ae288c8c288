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

namespace veltrane {

class Settings;

// Owned by the thread of the protocol's event loop; not thread-safe. Outlives every Slot.
class ConnectionLimiter {
 public:
  struct Limits {
    std::size_t max_connections = 0;              // 0: no cap
    std::size_t max_connections_per_address = 0;  // 0: no cap
    std::size_t reserve = 0;                      // places over the caps, for the hub's login
  };

  // An admitted connection's claim; releases it when destroyed or reset. Empty when refused.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        limiter_ = std::exchange(other.limiter_, nullptr);
        key_ = std::move(other.key_);
        reserve_ = other.reserve_;
      }
      return *this;
    }
    ~Slot() { reset(); }
    explicit operator bool() const { return limiter_ != nullptr; }
    // True for a place in the reserve: only the hub's own login may use it.
    bool reserve() const { return reserve_; }
    void reset() {
      if (limiter_) std::exchange(limiter_, nullptr)->release(key_, reserve_);
    }

   private:
    friend class ConnectionLimiter;
    Slot(ConnectionLimiter* limiter, std::string key, bool reserve)
        : limiter_(limiter), key_(std::move(key)), reserve_(reserve) {}
    ConnectionLimiter* limiter_ = nullptr;
    std::string key_;  // the address as text
    bool reserve_ = false;
  };

  // protocol names the lines ("MQTT", "HTTP"); setting_prefix names the settings in them
  // ("mqtt" gives mqtt_max_connections and mqtt_max_connections_per_address).
  ConnectionLimiter(std::string protocol, std::string setting_prefix, Limits limits);
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // A slot for a new connection from address: a counted one within the caps, else a reserve
  // one while the reserve has room, else an empty one.
  Slot admit(const boost::asio::ip::address& address);
  // Makes a reserve slot a counted one under its address (over the caps: the hub's own login).
  void promote(Slot& slot);

  std::size_t open_connections() const { return total_; }
  std::size_t reserve_in_use() const { return reserve_in_use_; }
  const Limits& limits() const { return limits_; }

 private:
  struct PerAddress {
    std::size_t open = 0;
    bool refusing = false;  // the line for this address was printed in this episode
  };
  // A reserve slot while the reserve has room, else an empty one.
  Slot refuse(std::string key);
  void release(const std::string& key, bool reserve);

  std::string protocol_;
  std::string setting_prefix_;
  Limits limits_;
  std::size_t total_ = 0;
  std::size_t reserve_in_use_ = 0;
  bool refusing_ = false;
  std::unordered_map<std::string, PerAddress> addresses_;  // only addresses with connections
};

// The default caps for a process that may hold open_file_limit descriptors: half of them (less
// a reserve for files and the hub's own connections) for MQTT, a quarter for HTTP; one address
// may take a quarter of a protocol's share.
ConnectionLimiter::Limits default_connection_limits(std::string_view protocol_prefix,
                                                    std::size_t open_file_limit);
// The defaults for the process's current descriptor limit, with <prefix>_max_connections and
// <prefix>_max_connections_per_address from the settings in their place (0: no cap).
ConnectionLimiter::Limits connection_limits_from_settings(const Settings& settings,
                                                          std::string_view protocol_prefix);
// The process's current soft limit on open descriptors.
std::size_t open_file_limit();

}  // namespace veltrane
