// Argon2id hashing and checking over libsodium, with the upgrade of clear-text rows.
#include "users/password_hash.h"

#include <sodium.h>

#include "common/sodium_init.h"

namespace veltrane {

std::string hash_password(std::string_view password) {
  if (!sodium_ready()) return {};
  // Sized by libsodium's own constant, which holds the whole NUL-terminated hash string with
  // algorithm, cost parameters and salt.
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOpsLimit,
                            kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  // An empty string is the failure signal, so callers must not store an empty result.
  return out;
}

bool is_password_hash(std::string_view stored) {
  return stored.starts_with("$argon2");
}

PasswordCheck check_password(std::string_view stored, std::string_view password) {
  PasswordCheck check;
  if (!sodium_ready()) return check;
  if (is_password_hash(stored)) {
    const std::string hash(stored);  // the library wants a NUL-terminated string
    check.matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    if (check.matches &&
        crypto_pwhash_str_needs_rehash(hash.c_str(), kPasswordOpsLimit, kPasswordMemLimit) != 0) {
      check.new_hash = hash_password(password);
    }
    return check;
  }
  // Lengths are compared first, then the bytes in constant time; a clear-text match always sets
  // new_hash so the row is upgraded to a hash.
  check.matches = stored.size() == password.size() &&
                  sodium_memcmp(stored.data(), password.data(), stored.size()) == 0;
  if (check.matches) check.new_hash = hash_password(password);
  return check;
}

void check_password_of_missing_user(std::string_view password) {
  // Hashed once, on the first call, with the same cost as real hashes, so each later call costs as
  // much as one real check.
  static const std::string stand_in = hash_password("no such user");
  (void)check_password(stand_in, password);
}

}  // namespace veltrane
