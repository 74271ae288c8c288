// Reads the session id out of the value of a request's "cookie" header.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrane {

// The cookie "tkz" in header_value, accepted only in the exact form the server issues: 1 to 16
// lowercase hexadecimal digits without a leading zero (no sign, prefix, blank or other text).
// The name counts at the start of the value or right after a blank, comma or semicolon, and
// must be followed by "="; the first such place wins. Its value ends at a blank, comma or
// semicolon, or, when it opens with a quote, at the matching quote (a backslash keeps a quote in
// the value; a missing closing quote makes the value empty). 0 when there is no usable value.
std::uint64_t session_id_from_cookie(std::string_view header_value);

}  // namespace veltrane
