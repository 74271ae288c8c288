// Password storage: Argon2id hash strings (libsodium crypto_pwhash_str) for the pwd column, and
// the check of a typed password against a stored value, which may still be a clear text that an
// older store wrote. Hashing and checking are slow on purpose; callers run them off the web
// thread.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

// Cost of one hash or check: a few tens of milliseconds on a small server.
inline constexpr unsigned long long kPasswordOpsLimit = 3;
inline constexpr std::size_t kPasswordMemLimit = 12u * 1024u * 1024u;

// The Argon2id hash string of password with a fresh salt; empty if hashing failed (no memory).
std::string hash_password(std::string_view password);

// True when stored is one of libsodium's Argon2 hash strings rather than a clear text.
bool is_password_hash(std::string_view stored);

struct PasswordCheck {
  bool matches = false;
  // Set when the password matched and the stored value should be replaced by this hash: it was
  // a clear text, or a hash made with other cost parameters.
  std::string new_hash;
};

// Checks password against a stored hash string, or against a legacy clear text by comparing the
// bytes in constant time.
PasswordCheck check_password(std::string_view stored, std::string_view password);

// Spends the time of one real check, for a user name that has no row, so that the answer time
// does not tell which names exist.
void check_password_of_missing_user(std::string_view password);

}  // namespace veltrane
