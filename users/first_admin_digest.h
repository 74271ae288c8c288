// The first administrator's password digest: a build setting (FIRST_ADMIN_DIGEST) that the
// environment variable VELTRANE_FIRST_ADMIN_DIGEST overrides at start-up. Read on the main
// thread when the store opens; any thread.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

struct FirstAdminDigest {
  std::string value;
  const char* source;  // the setting's name, for the start-up failure line
  bool valid;          // 32 lowercase hexadecimal digits
};

// The build's default digest (FIRST_ADMIN_DIGEST): while the first administrator's password is
// still this, the password is known to everyone who has the build.
std::string_view build_default_admin_digest();

// The setting from env_value (the environment variable, nullptr when unset) or the build default.
FirstAdminDigest first_admin_digest(const char* env_value);

}  // namespace veltrane
