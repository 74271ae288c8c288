// LoginThrottle: two tables of failure counts with a doubling, capped delay for addresses.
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

double LoginThrottle::wait_seconds(std::string_view address) {
  return wait_in(addresses_, address, clock_());
}

void LoginThrottle::make_room(Table& table, double now) {
  if (table.size() < kMaxEntries) return;
  std::erase_if(table,
                [&](const auto& item) { return now - item.second.last_failure > kForgetSeconds; });
  if (table.size() < kMaxEntries) return;
  // Still full: the entry whose last failure is oldest goes.
  const auto oldest = std::min_element(
      table.begin(), table.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  table.erase(oldest);
}

LoginThrottle::Entry& LoginThrottle::count_failure(Table& table, std::string_view key, double now) {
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
  block(entry, now);
  return entry;
}

void LoginThrottle::block(Entry& entry, double now) {
  if (entry.failures < kFreeFailures) return;
  const int doublings = std::min(entry.failures - kFreeFailures, 30);
  entry.blocked_until =
      now + std::min(kFirstDelaySeconds * std::ldexp(1.0, doublings), kMaxDelaySeconds);
}

bool LoginThrottle::record_failure(std::string_view address, std::string_view user) {
  const double now = clock_();
  const int name_failures = count_failure(users_, user, now).failures;
  Entry& entry = count_failure(addresses_, address, now);
  if (name_failures - entry.failures >= kFreeFailures) {
    // The name's free failures were spent from other addresses: a guess at it from this one costs
    // this address the longest wait at once.
    entry.failures = std::max(entry.failures, kFreeFailures + kDoublingsToCap);
    block(entry, now);
  }
  if (entry.failures < kFreeFailures || entry.reported) return false;
  entry.reported = true;
  return true;
}

void LoginThrottle::record_success(std::string_view address, std::string_view user) {
  const auto from = addresses_.find(std::string(address));
  if (from == addresses_.end()) return;
  // The name keeps the failures other addresses made at it.
  if (const auto name = users_.find(std::string(user)); name != users_.end()) {
    name->second.failures -= std::min(name->second.failures, from->second.failures);
    if (name->second.failures == 0) users_.erase(name);
  }
  addresses_.erase(from);
}

}  // namespace veltrane
