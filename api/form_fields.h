// Reading the endpoints' typed form fields: whole numbers within a range, and plain texts.
// Pure; used on the web thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "users/roles.h"

namespace veltrane {

// A whole number in [min, max] from a form field; fallback when absent or empty; nullopt when
// present but not such a number.
std::optional<std::int64_t> number_field(std::string_view form, std::string_view name,
                                         std::int64_t fallback, std::int64_t min, std::int64_t max);

// The form's "role": fallback when absent or empty; nullopt when it names no role (the 400
// reply's text is kBadRole).
std::optional<Role> role_field(std::string_view form, std::optional<Role> fallback);
inline constexpr std::string_view kBadRole = "role must be viewer, operator or administrator";

// True when text holds no control character (bytes below 0x20, DEL).
bool plain_text(std::string_view text);

}  // namespace veltrane
