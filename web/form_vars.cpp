// The form-variable reader the API handlers use for every request field.
#include "web/form_vars.h"

#include "common/text_util.h"

namespace veltrane {

namespace {

// Decodes one "%" escape at src[i] (which is '%'); the byte, or -1 when it is not a "%" and two
// hexadecimal digits, or encodes NUL.
int escaped_byte(std::string_view src, std::size_t i) {
  if (i + 2 >= src.size()) return -1;
  const int high = hex_digit_value(src[i + 1]);
  const int low = hex_digit_value(src[i + 2]);
  if (high < 0 || low < 0 || (high == 0 && low == 0)) return -1;
  return high * 16 + low;
}

// Decodes a form value straight into dst, stopping at a malformed escape or a full buffer, and
// always leaving dst terminated. The decoded length, or -2 when the value was not decoded whole.
int decode_form_value(std::string_view src, char* dst, std::size_t dst_len) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (out + 1 >= dst_len) {
      dst[out] = '\0';
      return -2;
    }
    char c = src[i];
    if (c == '%') {
      const int byte = escaped_byte(src, i);
      if (byte < 0) {
        dst[out] = '\0';
        return -2;
      }
      c = static_cast<char>(byte);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    dst[out++] = c;
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

}  // namespace

bool percent_decode(std::string_view src, bool plus_is_space, std::string& out) {
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '%') {
      const int byte = escaped_byte(src, i);
      if (byte < 0) return false;
      out += static_cast<char>(byte);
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
    return decode_form_value(form.substr(value_begin, value_end - value_begin), dst, dst_len);
  }
  return -1;
}

}  // namespace veltrane
