// The account name rule: a UTF-8 walk that refuses what the rule refuses, and the skeleton from
// the generated tables.
#include "users/user_names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/text_util.h"

namespace veltrane {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct ImageEntry {
  char32_t code;         // a code point whose image is not itself
  std::uint32_t offset;  // its image in kImagePool
  std::uint32_t length;  // 0: it vanishes
};
#include "users/user_name_tables.inc"

bool refused_in_names(char32_t code) {
  const auto after =
      std::upper_bound(std::begin(kRefusedInNames), std::end(kRefusedInNames), code,
                       [](char32_t c, const CodeRange& range) { return c < range.first; });
  return after != std::begin(kRefusedInNames) && code <= std::prev(after)->last;
}

void append_image(std::u32string& out, char32_t code) {
  const auto found =
      std::lower_bound(std::begin(kImages), std::end(kImages), code,
                       [](const ImageEntry& entry, char32_t c) { return entry.code < c; });
  if (found == std::end(kImages) || found->code != code) {
    out.push_back(code);
    return;
  }
  out.append(kImagePool + found->offset, found->length);
}

}  // namespace

bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char next = decode_utf8(name, i);
    if (next.length == 0 || next.code == ',' || refused_in_names(next.code)) return false;
    i += next.length;
  }
  return !contains_control_character(name);
}

std::u32string user_name_skeleton(std::string_view name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char next = decode_utf8(name, i);
    if (next.length == 0) return out;  // not UTF-8: the rule refuses such a name anyway
    i += next.length;
    if (next.code >= 0xac00 && next.code <= 0xd7a3) {
      // A Hangul syllable: the images of the jamo it decomposes into.
      const char32_t index = next.code - 0xac00;
      append_image(out, 0x1100 + index / 588);
      append_image(out, 0x1161 + (index % 588) / 28);
      if (index % 28 != 0) append_image(out, 0x11a7 + index % 28);
    } else {
      append_image(out, next.code);
    }
  }
  return out;
}

}  // namespace veltrane
