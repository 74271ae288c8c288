// Typed form fields.
#include "api/form_fields.h"

#include <charconv>

#include "web/form_vars.h"

namespace veltrane {

// Reads the field into a 24-byte zeroed buffer. A length of -1 (absent) or 0 (empty) yields the
// fallback, and any other negative length yields nullopt. from_chars must consume every byte and
// land within [min, max]: with min 0, "12x" stops at the x and "-5" fails the range, so both give
// nullopt.
std::optional<std::int64_t> number_field(std::string_view form, std::string_view name,
                                         std::int64_t fallback, std::int64_t min,
                                         std::int64_t max) {
  char text[24] = {};
  const int length = get_http_var(form, name, text);
  if (length == -1 || length == 0) return fallback;
  if (length < 0) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text, text + length, value);
  if (error != std::errc() || end != text + length || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// Absent or empty gives the fallback, even when that fallback is itself nullopt. Any other text is
// left to parse_role.
std::optional<Role> role_field(std::string_view form, std::optional<Role> fallback) {
  char text[20] = {};
  const int length = get_http_var(form, "role", text);
  if (length == -1 || length == 0) return fallback;
  return parse_role(text);
}

// Reads bytes as unsigned, so bytes from 0x80 up, such as UTF-8, pass while tab and newline fail.
// Empty text passes.
bool plain_text(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace veltrane
