// Chooses and checks the first administrator's digest.
#include "users/first_admin_digest.h"

#include <algorithm>

namespace veltrane {

namespace {
bool is_lowercase_hex32(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
}  // namespace

std::string_view build_default_admin_digest() {
  return VELTRANE_FIRST_ADMIN_DIGEST_DEFAULT;
}

FirstAdminDigest first_admin_digest(const char* env_value) {
  FirstAdminDigest digest{VELTRANE_FIRST_ADMIN_DIGEST_DEFAULT, "FIRST_ADMIN_DIGEST", false};
  // A variable that is set but empty is a mistake to report, not a reason to fall back.
  if (env_value != nullptr) digest = {env_value, "VELTRANE_FIRST_ADMIN_DIGEST", false};
  digest.valid = is_lowercase_hex32(digest.value);
  return digest;
}

}  // namespace veltrane
