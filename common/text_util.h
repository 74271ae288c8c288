// Small byte-level text helpers shared by the request readers, the JSON writers and the store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

// True when both texts are equal, ignoring the case of ASCII letters only.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, or -1 when the byte is not one.
int hex_digit_value(char c);

// True when text holds a control character: a byte below 0x20, DEL (0x7f), or a C1 control
// (U+0080 to U+009F, encoded in UTF-8 as 0xc2 0x80 to 0xc2 0x9f).
bool contains_control_character(std::string_view text);

// Appends text as the content of a JSON string: quotation mark, reverse solidus and every byte
// below 0x20 escaped; every other byte copied unchanged.
void append_json_escaped(std::string& out, std::string_view text);

// One UTF-8 sequence: its code point and its length in bytes. Length 0 when the bytes at that
// place are not well-formed UTF-8 (a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF, a sequence cut short).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Appends text percent-encoded as for a URL's path: every byte but ASCII letters, digits, "-",
// ".", "_", "~" and the bytes of keep becomes %XX (upper-case hexadecimal).
void append_percent_encoded(std::string& out, std::string_view text, std::string_view keep = {});

}  // namespace veltrane
