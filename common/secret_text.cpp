// Random secrets and their digests, from libsodium.
#include "common/secret_text.h"

#include <sodium.h>

#include <vector>

#include "common/sodium_init.h"

namespace veltrane {

// Two hex digits per byte plus the NUL that sodium_bin2hex writes; pop_back drops the NUL.
std::string hex_text(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

std::optional<std::string> random_secret(std::string_view prefix, std::size_t random_bytes) {
  // Without libsodium the result is nullopt rather than an empty text.
  if (!sodium_ready()) return std::nullopt;
  std::vector<unsigned char> secret(random_bytes);
  randombytes_buf(secret.data(), secret.size());
  return std::string(prefix) + hex_text(secret.data(), secret.size());
}

// secret_digest does not check sodium_ready itself; digest_matches checks it first, so a match is
// refused without libsodium.
std::string secret_digest(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_text(digest, sizeof digest);
}

bool digest_matches(std::string_view digest_hex, std::string_view text) {
  if (!sodium_ready()) return false;
  const std::string digest = secret_digest(text);
  // A digest_hex of another length is refused before sodium_memcmp, which needs equal lengths.
  return digest.size() == digest_hex.size() &&
         sodium_memcmp(digest.data(), digest_hex.data(), digest.size()) == 0;
}

}  // namespace veltrane
