// The form-variable reader the API handlers use for every request field.
#include "web/form_vars.h"

#include "web/text_util.h"

namespace {

// Decodes src into dst (capacity dst_len, at least 1). Returns the decoded length, or -1 for a
// malformed escape or a value that does not fit; dst is NUL-terminated either way.
int url_decode(std::string_view src, char* dst, std::size_t dst_len) {
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < src.size()) {
    if (out + 1 >= dst_len) {
      dst[out] = '\0';
      return -1;
    }
    const char c = src[i];
    if (c == '%') {
      const bool complete = i + 2 < src.size();
      const int high = complete ? hex_digit_value(src[i + 1]) : -1;
      const int low = complete ? hex_digit_value(src[i + 2]) : -1;
      if (high < 0 || low < 0) {
        dst[out] = '\0';
        return -1;
      }
      dst[out++] = static_cast<char>(high * 16 + low);
      i += 3;
    } else {
      dst[out++] = c == '+' ? ' ' : c;
      ++i;
    }
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

}  // namespace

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
    const int length = url_decode(form.substr(value_begin, value_end - value_begin), dst, dst_len);
    return length < 0 ? -2 : length;
  }
  return -1;
}
