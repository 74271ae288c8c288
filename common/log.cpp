// log_line: one formatted line to standard output, flushed. Safe from any thread: stdio locks
// the stream for each call, and the line and its end are written by one call.
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace veltrane {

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
