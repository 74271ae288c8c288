// Small byte-level text helpers shared by the request readers, the JSON writers and the store.
#pragma once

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

// text for a printed line: every control byte (below 0x20, and DEL) as \xNN and the reverse
// solidus doubled, so that a value from outside cannot start a line of its own or forge one.
std::string printable(std::string_view text);

// Appends text as the content of a JSON string: quotation mark, reverse solidus and every byte
// below 0x20 escaped; every other byte copied unchanged.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace veltrane
