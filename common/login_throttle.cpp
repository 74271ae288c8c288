// LoginThrottle: two tables of failure counts with a doubling, capped delay.
#include "common/login_throttle.h"

#include <algorithm>
#include <cmath>

namespace veltrane {

LoginThrottle::LoginThrottle(Clock clock) : clock_(std::move(clock)) {}

double LoginThrottle::wait_in(Table& table, std::string_view key, double now) {
  const auto found = table.find(std::string(key));
  if (found == table.end()) return 0;
  if (now - found->second.last_failure > kForgetSeconds) {
    table.erase(found);
    return 0;
  }
  return std::max(0.0, found->second.blocked_until - now);
}

double LoginThrottle::wait_seconds(std::string_view address, std::string_view user) {
  return std::max(address_wait_seconds(address), user_wait_seconds(user));
}

double LoginThrottle::address_wait_seconds(std::string_view address) {
  return wait_in(addresses_, address, clock_());
}

double LoginThrottle::user_wait_seconds(std::string_view user) {
  return wait_in(users_, user, clock_());
}

void LoginThrottle::make_room(Table& table, double now) {
  if (table.size() < kMaxEntries) return;
  std::erase_if(table, [&](const auto& item) {
    return now - item.second.last_failure > kForgetSeconds;
  });
  if (table.size() < kMaxEntries) return;
  // Still full: the entry whose last failure is oldest goes.
  const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  table.erase(oldest);
}

LoginThrottle::Entry& LoginThrottle::count_failure(Table& table, std::string_view key,
                                                   double now) {
  auto found = table.find(std::string(key));
  if (found != table.end() && now - found->second.last_failure > kForgetSeconds) {
    table.erase(found);
    found = table.end();
  }
  if (found == table.end()) {
    make_room(table, now);
    found = table.emplace(std::string(key), Entry{}).first;
  }
  Entry& entry = found->second;
  ++entry.failures;
  entry.last_failure = now;
  if (entry.failures >= kFreeFailures) {
    const int doublings = std::min(entry.failures - kFreeFailures, 30);
    entry.blocked_until = now + std::min(kFirstDelaySeconds * std::ldexp(1.0, doublings),
                                         kMaxDelaySeconds);
  }
  return entry;
}

bool LoginThrottle::record_failure(std::string_view address, std::string_view user) {
  const double now = clock_();
  count_failure(users_, user, now);
  Entry& entry = count_failure(addresses_, address, now);
  if (entry.failures < kFreeFailures || entry.reported) return false;
  entry.reported = true;
  return true;
}

void LoginThrottle::record_success(std::string_view address, std::string_view user) {
  addresses_.erase(std::string(address));
  users_.erase(std::string(user));
}

}  // namespace veltrane
