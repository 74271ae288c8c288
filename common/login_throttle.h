// Slows down password guessing: failed logins are counted per client address and per user name.
// After kFreeFailures from one address its next attempt must wait, twice as long after each
// further failure, up to kMaxDelaySeconds. A name is never locked: once it has kFreeFailures
// failures from other addresses than the failing one (an attack on it from many addresses), a
// failure for it throttles the failing address at once at kMaxDelaySeconds. So guessing one name
// costs a fresh address per guess per minute, while its owner, from an address that is not
// throttled, still gets in with the right password. A successful login clears its address and takes
// that address's failures off the name's count; failures from elsewhere stay (an owner's login must
// not hand those guessing at the name a fresh set of free failures). Entries quiet for
// kForgetSeconds are forgotten, and the table holds at most kMaxEntries of each kind.
//
// Each owner keeps its own and uses it on its own thread only: AuthEndpoints on the web thread
// (HTTP logins), the broker's core on the broker thread (MQTT logins under -u).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrane {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 10;
  static constexpr double kFirstDelaySeconds = 1;
  static constexpr double kMaxDelaySeconds = 60;
  static constexpr double kForgetSeconds = 15 * 60;
  static constexpr std::size_t kMaxEntries = 10000;
  // kFirstDelaySeconds doubled this often reaches kMaxDelaySeconds.
  static constexpr int kDoublingsToCap = 6;
  static_assert(kFirstDelaySeconds * (1 << kDoublingsToCap) >= kMaxDelaySeconds);

  using Clock = std::function<double()>;  // seconds on a clock that never goes back
  explicit LoginThrottle(Clock clock);

  // Seconds until a login from address may be tried; 0 when it may be tried now. Only the
  // address can make a login wait, whatever name it is for (see above).
  double wait_seconds(std::string_view address);
  // Counts a failed login. True when this failure started a throttled episode for the address
  // (the caller logs that once; the episode ends with a success or when it is forgotten).
  bool record_failure(std::string_view address, std::string_view user);
  void record_success(std::string_view address, std::string_view user);

 private:
  struct Entry {
    int failures = 0;
    double blocked_until = 0;
    double last_failure = 0;
    bool reported = false;
  };
  using Table = std::unordered_map<std::string, Entry>;

  double wait_in(Table& table, std::string_view key, double now);
  Entry& count_failure(Table& table, std::string_view key, double now);
  static void block(Entry& entry, double now);
  void make_room(Table& table, double now);

  Clock clock_;
  Table addresses_;
  Table users_;
};

}  // namespace veltrane
