// MQTT login management for administrators: make a login (its secret is shown once, in the
// reply), list the logins, change one's kind, label or topic rights, give one a new secret,
// remove one. Every attempt at a change is recorded in the audit log with its outcome. After every
// change the broker gets the whole set anew as an immutable snapshot (MqttBroker::set_logins),
// which it swaps in on its own thread; the store itself is touched here only.
//
// Only administrators reach these (their rows in the route table say so; RouteGuard checks).
// Owned by HubApi; runs on the web thread (configure on the main thread before it runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker/mqtt_access.h"
#include "users/mqtt_login_db.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuditLog;
struct CallerLogin;

// The broker's snapshot of the stored logins: each one's patterns split into lines.
mqtt::LoginTablePtr login_table_of(const std::vector<MqttLoginRow>& rows);

class MqttLoginEndpoints {
 public:
  // Default of mqtt_max_logins.
  static constexpr std::int64_t kDefaultMaxLogins = 10000;
  static constexpr std::size_t kMaxLabelBytes = 100;

  MqttLoginEndpoints(MqttLoginDb& logins, AuditLog& audit) : logins_(logins), audit_(audit) {}

  // Before the web server starts: the bound on logins, a user name no login may take (-u's),
  // and where each new snapshot goes; the first snapshot is sent at once.
  void configure(std::int64_t max_logins, std::string reserved_name,
                 std::function<void(mqtt::LoginTablePtr)> publish);
  // Logins in the store (kept up to date by every change here); from any thread.
  std::int64_t count() const { return count_.load(std::memory_order_relaxed); }

  // The changes know who made them (caller), for the record of changes.
  void create(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void list(ApiReply reply, const HttpRequest& request);
  void update(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void new_secret(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void remove(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

 private:
  // Hands the broker its new snapshot: table, or the last one with the login changed (made,
  // changed in place) and the one named gone removed. Only the changed login is built anew, so a
  // change costs a copy of the table's pointers, not a reading of every login.
  void publish_table(mqtt::LoginTablePtr table);
  void publish_change(const std::optional<MqttLoginRow>& changed, const std::string& gone);
  // One entry in the audit log: the caller's user and address, the action, the login, the result.
  void record(const HttpRequest& request, const CallerLogin& caller, std::string_view action,
              std::string_view object, std::string_view result);
  // Records the attempt (result "ok" for 200, else text) and sends the message reply.
  void answer(ApiReply& reply, const HttpRequest& request, const CallerLogin& caller,
              std::string_view action, std::string_view object, int status, std::string_view text);

  MqttLoginDb& logins_;
  AuditLog& audit_;
  std::int64_t max_logins_ = kDefaultMaxLogins;
  std::atomic<std::int64_t> count_ = 0;  // read by start-up on the main thread too
  std::string reserved_name_;
  std::function<void(mqtt::LoginTablePtr)> publish_;
  mqtt::LoginTablePtr table_;  // the last snapshot handed over
};

}  // namespace veltrane
