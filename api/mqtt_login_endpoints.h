// MQTT login management for administrators: make a login (its secret is shown once, in the
// reply), list the logins, change one's kind, label or topic rights, give one a new secret,
// remove one. After every change the broker gets the whole set anew as an immutable snapshot
// (MqttBroker::set_logins), which it swaps in on its own thread; the store itself is touched
// here only.
//
// Owned by HubApi; runs on the web thread (open on the main thread before it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "broker/mqtt_access.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuthEndpoints;
class MqttLoginDb;
struct MqttLoginRow;

// The broker's snapshot of the stored logins: each one's patterns split into lines.
mqtt::LoginTablePtr login_table_of(const std::vector<MqttLoginRow>& rows);

class MqttLoginEndpoints {
 public:
  // Default of mqtt_max_logins.
  static constexpr std::int64_t kDefaultMaxLogins = 10000;
  static constexpr std::size_t kMaxLabelBytes = 100;

  MqttLoginEndpoints(MqttLoginDb& logins, AuthEndpoints& auth) : logins_(logins), auth_(auth) {}

  // Before the web server starts: the bound on logins, a user name no login may take (-u's),
  // and where each new snapshot goes; the first snapshot is sent at once.
  void configure(std::int64_t max_logins, std::string reserved_name,
                 std::function<void(mqtt::LoginTablePtr)> publish);
  // Logins in the store (kept up to date by every change here).
  std::int64_t count() const { return count_; }

  void create(ApiReply reply, const HttpRequest& request);
  void list(ApiReply reply, const HttpRequest& request);
  void update(ApiReply reply, const HttpRequest& request);
  void new_secret(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request);

 private:
  bool administrator(ApiReply& reply, const HttpRequest& request);
  // Reads the store again and hands the broker its new snapshot.
  void publish();

  MqttLoginDb& logins_;
  AuthEndpoints& auth_;
  std::int64_t max_logins_ = kDefaultMaxLogins;
  std::int64_t count_ = 0;
  std::string reserved_name_;
  std::function<void(mqtt::LoginTablePtr)> publish_;
};

}  // namespace veltrane
