// Slows down password guessing: failed logins are counted per client address and per user name;
// after kFreeFailures the next attempt must wait, twice as long after each further failure, up
// to kMaxDelaySeconds. A successful login clears its address and its name. Entries quiet for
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

  using Clock = std::function<double()>;  // seconds on a clock that never goes back
  explicit LoginThrottle(Clock clock);

  // Seconds until a login for user from address may be tried; 0 when it may be tried now.
  double wait_seconds(std::string_view address, std::string_view user);
  // The same for the address alone, and for the name alone.
  double address_wait_seconds(std::string_view address);
  double user_wait_seconds(std::string_view user);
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
  void make_room(Table& table, double now);

  Clock clock_;
  Table addresses_;
  Table users_;
};

}  // namespace veltrane
