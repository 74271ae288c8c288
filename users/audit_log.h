// The audit log: who changed what and who signed in, kept in the table tbAudit of the user
// store's file. Each entry holds its time (milliseconds since 1970, shown as ISO 8601 UTC), the
// actor (a user name, or a token as "token <id> of <user>"), the client's address, the action
// (a word such as "sign_in" or "user_delete"), the object it was done to and the result ("ok", or
// why not). The log is bounded: once it holds its capacity, each new entry removes the oldest.
// Every text is cut to a bounded length, so a hostile name cannot make an entry large.
//
// Owned by HubApi; used only on the web thread (opened on the main thread before it runs). The
// endpoints call record() after an action has its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class SqlConnection;

struct AuditEntry {
  std::int64_t id = 0;  // grows with every entry, never reused
  std::int64_t time_ms = 0;
  std::string actor;
  std::string address;
  std::string action;
  std::string object;
  std::string result;
};

// "2026-12-17T22:40:05.123Z".
std::string iso8601_utc(std::int64_t time_ms);

class AuditLog {
 public:
  static constexpr std::int64_t kDefaultCapacity = 100000;
  static constexpr std::int64_t kMinCapacity = 100;
  static constexpr std::int64_t kMaxCapacity = 10000000;
  // Longest kept text of each field, in bytes (cut at a character boundary).
  static constexpr std::size_t kMaxFieldBytes = 300;

  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970
  static std::int64_t system_milliseconds();

  explicit AuditLog(SqlConnection& connection, Clock clock = system_milliseconds);

  // Brings the file's schema up to date (users/schema.h) and keeps at most capacity entries
  // from then on; false when the store refuses.
  bool open(std::int64_t capacity = kDefaultCapacity);

  // Adds one entry (and removes the oldest beyond the capacity). A store that refuses the write
  // loses the entry and the action still stands: true when it was written.
  bool record(std::string_view actor, std::string_view address, std::string_view action,
              std::string_view object, std::string_view result);

  struct Filter {
    std::string text;            // part of any field, ASCII letter case ignored; empty: all
    std::string action;          // exactly this action; empty: all
    std::int64_t before_id = 0;  // only entries older than this one; 0: from the newest
    std::int64_t limit = 100;
  };
  // The newest entries that pass the filter, newest first.
  std::vector<AuditEntry> list(const Filter& filter);
  // Up to limit entries with an id above after_id, oldest first (for the export).
  std::vector<AuditEntry> since(std::int64_t after_id, std::int64_t limit);
  std::int64_t count();
  std::int64_t capacity() const { return capacity_; }

 private:
  SqlConnection& connection_;
  Clock clock_;
  std::int64_t capacity_ = kDefaultCapacity;
};

}  // namespace veltrane
