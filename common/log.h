// The system's printed lines: each goes to standard output whole and is flushed at once, so that
// an operator, a service manager's journal and the tests see it when it happens. Every line the
// system prints passes through here; callers give the text without its line end.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

// A value that came from outside (a client id, topic, payload, user name, address, stream name)
// made safe to print inside a line: control characters (C0, DEL, C1), the backslash, bytes that
// are not UTF-8, and the Unicode line separators and direction controls are written as escapes
// (\n, \xNN, \u{NNNN}, \\), so the value can neither end the line nor forge or reorder another.
// Text without them comes back unchanged.
std::string log_safe(std::string_view value);

#if defined(__MINGW32__)
// mingw-w64's C++ library routes vsnprintf to its own C99 implementation (%zu, %lld), so the
// format is checked as GNU's rather than as the Microsoft runtime's.
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_line(const char* format, ...);

}  // namespace veltrane
