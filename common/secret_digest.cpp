// SHA-256 digests and random secrets over libsodium.
#include "common/secret_digest.h"

#include <sodium.h>

#include <vector>

#include "common/sodium_init.h"

namespace veltrane {

namespace {

// sodium_bin2hex writes two digits per byte and a closing NUL, hence the extra byte, dropped
// afterwards.
std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  if (!sodium_ready()) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest, sizeof digest);
}

std::string random_secret(std::string_view prefix, std::size_t bytes) {
  if (!sodium_ready()) return {};
  std::vector<unsigned char> secret(bytes);
  randombytes_buf(secret.data(), secret.size());
  std::string out(prefix);
  out += hex(secret.data(), secret.size());
  // The raw random bytes are wiped once hexed; the hex copy returned is not.
  sodium_memzero(secret.data(), secret.size());
  return out;
}

bool digest_matches(std::string_view digest_hex, std::string_view text) {
  // sha256_hex is empty without libsodium, so the emptiness check refuses every match then, even
  // against an empty digest_hex. Only the length comparison can end early.
  const std::string digest = sha256_hex(text);
  return !digest.empty() && digest.size() == digest_hex.size() &&
         sodium_memcmp(digest.data(), digest_hex.data(), digest.size()) == 0;
}

}  // namespace veltrane
