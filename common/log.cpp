// log_line: one formatted line to standard output, flushed. Safe from any thread: stdio locks
// the stream for each call, and the line and its end are written by one call. log_safe: the
// escaping of outside values, a pure function.
#include "common/log.h"

#include "common/text_util.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace veltrane {

namespace {

// Code points past ASCII that end a line or reorder text in a viewer: C1 controls (NEL among
// them), the line and paragraph separators, and the bidirectional marks, embeddings, overrides
// and isolates.
bool hides_in_a_line(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string log_safe(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += value[i++];
      continue;
    }
    if (byte == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (byte == '\n' || byte == '\r' || byte == '\t') {
      out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    const Utf8Char next = byte < 0x80 ? Utf8Char{} : decode_utf8(value, i);
    if (next.length == 0) {  // a C0 control, DEL, or a byte that is not UTF-8
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
      ++i;
    } else if (hides_in_a_line(next.code)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(next.code));
      out += escape;
      i += next.length;
    } else {
      out.append(value.substr(i, next.length));
      i += next.length;
    }
  }
  return out;
}

void log_line(const char* format, ...) {
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    std::fprintf(stdout, "%s\n", small);
  } else {
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.back() = '\n';
    std::fwrite(large.data(), 1, large.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace veltrane
