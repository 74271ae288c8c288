// The form-variable reader the API handlers use for every request field.
#include "web/form_vars.h"

#include <cstring>

#include "web/text_util.h"

bool percent_decode(std::string_view src, bool plus_is_space, std::string& out) {
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '%') {
      if (i + 2 >= src.size()) return false;
      const int high = hex_digit_value(src[i + 1]);
      const int low = hex_digit_value(src[i + 2]);
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += (plus_is_space && c == '+') ? ' ' : c;
    }
  }
  return true;
}

int get_http_var(std::string_view form, std::string_view name, char* dst, std::size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  dst[0] = '\0';
  if (form.empty() || name.empty()) return -1;
  for (std::size_t start = 0; start + name.size() < form.size(); ++start) {
    if (start != 0 && form[start - 1] != '&') continue;
    if (form[start + name.size()] != '=') continue;
    if (!ascii_iequals(form.substr(start, name.size()), name)) continue;
    const std::size_t value_begin = start + name.size() + 1;
    std::size_t value_end = form.find('&', value_begin);
    if (value_end == std::string_view::npos) value_end = form.size();
    std::string value;
    if (!percent_decode(form.substr(value_begin, value_end - value_begin), true, value) ||
        value.size() >= dst_len) {
      return -2;
    }
    std::memcpy(dst, value.data(), value.size());
    dst[value.size()] = '\0';
    return static_cast<int>(value.size());
  }
  return -1;
}
