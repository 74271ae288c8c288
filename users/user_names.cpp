// The account name rule: a small UTF-8 decoder that refuses what the rule refuses.
#include "users/user_names.h"

#include <cstdint>

#include "common/text_util.h"

namespace veltrane {

bool is_valid_user_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<std::uint8_t>(name[i]);
    std::uint32_t code = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      code = lead & 0x1fu;
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      code = lead & 0x0fu;
      length = 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      code = lead & 0x07u;
      length = 4;
    } else {
      return false;  // a continuation byte first, an overlong lead, or beyond U+10FFFF
    }
    if (i + length > name.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(name[i + k]);
      if ((next & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if (code == ',') return false;
    i += length;
  }
  return !contains_control_character(name);
}

}  // namespace veltrane
