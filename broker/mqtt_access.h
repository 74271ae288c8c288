// MQTT logins from the store and their topic rights, as the broker sees them. The web thread,
// which owns the store, builds a LoginTable whenever a login changes and hands it to the broker
// as an immutable snapshot (MqttBroker::set_logins); the broker thread only reads it. A login is
// found by its name in a hash table, so a CONNECT costs the same with ten logins or ten thousand;
// its secret is checked against the stored SHA-256 digest on the broker thread (microseconds:
// the hub makes the secrets, long random texts, so no slow password hash is needed).
//
// Rights are topic filters, one list for publishing and one for subscribing, in which "%u"
// stands for the login's name and "%c" for the client id. A client may publish on a topic that
// one of its publish patterns matches and subscribe to a filter that lies within one of its
// subscribe patterns (every topic the filter matches, the pattern matches too), so everything a
// granted subscription delivers, retained messages included, is something the client may read.
// A client id with "+", "#", "/" or "$" in it gets nothing from the patterns that name "%c":
// filling them in would widen them.
//
// Pure: values and functions; TopicRights are made and read on the broker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane {

namespace mqtt {

// One login from the store.
struct StoredLogin {
  std::string name;
  std::int64_t id = 0;        // never given to another login, also after this one is removed
  std::int64_t revision = 0;  // changes with every change to the login (rights, secret)
  std::string digest;         // SHA-256 of its secret, 64 hexadecimal digits
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
};

using LoginTable = std::unordered_map<std::string, std::shared_ptr<const StoredLogin>>;
using LoginTablePtr = std::shared_ptr<const LoginTable>;

// The bounds of one login's rights, checked where logins are made.
inline constexpr std::size_t kMaxRightsPatterns = 32;  // in each of the two lists
inline constexpr std::size_t kMaxRightsPatternBytes = 512;

// Whether pattern may stand in a login's rights: a topic filter once "%u" and "%c" are filled
// in, "%" only in those two, no control characters, at most kMaxRightsPatternBytes.
bool valid_rights_pattern(std::string_view pattern);

// pattern with "%u" and "%c" filled in; empty when a value it needs would widen it.
std::string expand_rights_pattern(std::string_view pattern, std::string_view login,
                                  std::string_view client_id);

// The rights of one connected client: its login's patterns filled in for its client id.
class TopicRights {
 public:
  // No rights at all: for a client whose login is gone.
  TopicRights() = default;
  TopicRights(std::shared_ptr<const StoredLogin> login, std::string_view client_id);

  bool may_publish(std::string_view topic) const;
  bool may_subscribe(std::string_view filter) const;
  // The login these rights come from; nullptr for no rights at all.
  const StoredLogin* login() const { return login_.get(); }
  // Whether these are still the rights of that login in table (same id and revision).
  bool current_in(const LoginTable& table) const;

 private:
  std::shared_ptr<const StoredLogin> login_;
  std::vector<std::string> publish_;
  std::vector<std::string> subscribe_;
};

// What a session was granted under: empty for an unrestricted client (no login: anonymous or
// -u), else the login's id and revision. A persistent session is resumed only under the same.
std::string rights_grant(const TopicRights* rights);

}  // namespace mqtt

}  // namespace veltrane
