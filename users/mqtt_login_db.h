// MQTT logins: the user names and secrets media servers, cluster nodes and people connect to the
// embedded broker with, each with the topics it may publish on and subscribe to (patterns in
// which "%u" stands for the login's name and "%c" for the client id). The secret is made here,
// shown once when the login is made or given a new one, and stored only as its SHA-256 digest
// (a long random text, so a fast digest is enough, and the broker thread checks it in
// microseconds). Every change raises the login's revision; with its id, which is never used
// again, the broker tells by it that the rights a client connected with are no longer the
// login's.
//
// Kept in the table tbMqttLogin of the user store's file. Owned by HubApi; used only on the web
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

class SqlConnection;

struct MqttLoginRow {
  std::int64_t id = 0;
  std::string name;
  std::string kind;       // "media_server", "node" or "person"
  std::string label;      // the administrator's note
  std::string publish;    // patterns, one a line
  std::string subscribe;  // patterns, one a line
  std::int64_t revision = 1;
  std::int64_t created_at = 0;  // seconds since 1970
  std::string digest;           // of the secret; not shown
};

// A login name: 1 to 64 ASCII letters, digits, ".", "_", "-" and "@".
bool valid_mqtt_login_name(std::string_view name);
// The kinds of login.
bool valid_mqtt_login_kind(std::string_view kind);

class MqttLoginDb {
 public:
  static constexpr std::size_t kMaxNameBytes = 64;

  explicit MqttLoginDb(SqlConnection& connection) : connection_(connection) {}

  // Brings the file's schema up to date (users/schema.h); false when the store refuses.
  bool open();
  // Makes a login from row's name, kind, label and patterns; its secret (returned once, never
  // stored) and its row. nullopt when the name is taken (in any letter case) or the store
  // refuses.
  std::optional<std::pair<std::string, MqttLoginRow>> create(const MqttLoginRow& row,
                                                             std::int64_t now);
  std::optional<MqttLoginRow> get(std::int64_t id);
  // Every login, by name.
  std::vector<MqttLoginRow> list();
  // Writes the kind, label and patterns of the row with row.id and raises its revision. False
  // when no such login (or the store refused).
  bool update(const MqttLoginRow& row);
  // Gives the login a new secret (the old one stops working) and raises its revision; the new
  // secret, or nullopt when no such login.
  std::optional<std::string> new_secret(std::int64_t id);
  bool remove(std::int64_t id);

 private:
  SqlConnection& connection_;
};

}  // namespace veltrane
