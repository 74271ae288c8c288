// The cookie reader for the session id: a pure function over the header value.
#include "web/cookie.h"

#include <string>

namespace veltrane {

namespace {

constexpr std::string_view kCookieName = "tkz";

bool is_separator(char c) {
  return c == ' ' || c == ',' || c == ';';
}

// The value of the first "tkz=" at a name boundary, unquoted; empty when absent.
std::string cookie_value(std::string_view header) {
  for (std::size_t at = 0; at + kCookieName.size() < header.size(); ++at) {
    if (at > 0 && !is_separator(header[at - 1])) continue;
    if (header.substr(at, kCookieName.size()) != kCookieName) continue;
    if (header[at + kCookieName.size()] != '=') continue;

    std::size_t p = at + kCookieName.size() + 1;
    std::string value;
    if (p < header.size() && (header[p] == '"' || header[p] == '\'')) {
      const char quote = header[p++];
      for (; p < header.size() && header[p] != quote; ++p) {
        if (header[p] == '\\' && p + 1 < header.size() && header[p + 1] == quote) ++p;
        value += header[p];
      }
      if (p >= header.size()) return {};  // no closing quote
      return value;
    }
    for (; p < header.size() && !is_separator(header[p]); ++p) value += header[p];
    return value;
  }
  return {};
}

}  // namespace

std::uint64_t session_id_from_cookie(std::string_view header_value) {
  const std::string value = cookie_value(header_value);
  // Exactly the form the server issues: 1 to 16 lowercase hexadecimal digits, no leading zero.
  if (value.empty() || value.size() > 16 || value[0] == '0') return 0;
  std::uint64_t id = 0;
  for (const char c : value) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return 0;
    }
    id = id * 16 + static_cast<std::uint64_t>(digit);
  }
  return id;
}

}  // namespace veltrane
