// Stream keys: the secrets a publisher puts in its publish URL to be let on air. Each key names
// the streams it may publish (exact names, or prefixes ending in "*"), whether it is enabled, an
// optional expiry and how many publishers may use one name at once. The key itself is shown once
// when it is made and stored only as its SHA-256 digest (keys are long random texts, so a fast
// digest is enough; a callback must be answered within a millisecond).
//
// Kept in the table tbStreamKey of the user store's file. Owned by HubApi; used only on the web
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class SqlConnection;

struct StreamKey {
  std::int64_t id = 0;
  std::string label;       // the administrator's note: whose key it is
  std::string names;       // "cam1, studio-*": exact names and prefixes
  int max_publishers = 1;  // publishers of one name at once
  bool enabled = true;
  std::int64_t expires_at = 0;  // seconds since 1970; 0: never
  std::int64_t created_at = 0;
};

// True when name is one of the comma-separated patterns: an exact name, or a prefix followed by
// "*" ("studio-*" admits "studio-1"; "*" alone admits every name). Blanks around patterns are
// ignored.
bool stream_name_allowed(std::string_view patterns, std::string_view name);

// The digest a key of this text is kept under, or nullopt for a text that is no key at all
// (empty, or longer than any key), which is then never looked up.
std::optional<std::string> stream_key_digest(std::string_view key_text);
// A new key's text ("sk_" and 48 hexadecimal digits), or nullopt when no randomness was had.
std::optional<std::string> new_stream_key_text();

class StreamKeyDb {
 public:
  explicit StreamKeyDb(SqlConnection& connection) : connection_(connection) {}

  // Brings the file's schema up to date (users/schema.h); false when the store refuses.
  bool open();
  // Makes a new key; the key's text (returned once, never stored) and its row. nullopt when the
  // store refuses the row.
  std::optional<std::pair<std::string, StreamKey>> create(std::string_view label,
                                                          std::string_view names,
                                                          int max_publishers,
                                                          std::int64_t expires_at,
                                                          std::int64_t now);
  // The row of the key with this text, or nullopt (unknown, or not a key at all).
  std::optional<StreamKey> find(std::string_view key_text);
  std::optional<StreamKey> get(std::int64_t id);
  std::vector<StreamKey> list();
  // Writes the label, names, max_publishers, enabled and expires_at of the row with key.id.
  // False when no such key (or the store refused).
  bool update(const StreamKey& key);
  bool remove(std::int64_t id);

 private:
  SqlConnection& connection_;
};

}  // namespace veltrane
