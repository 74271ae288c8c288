// The system's printed lines: each goes to standard output whole and is flushed at once, so that
// an operator, a service manager's journal and the tests see it when it happens. Every line the
// system prints passes through here; callers give the text without its line end.
#pragma once

namespace veltrane {

#if defined(__MINGW32__)
// mingw-w64's C++ library routes vsnprintf to its own C99 implementation (%zu, %lld), so the
// format is checked as GNU's rather than as the Microsoft runtime's.
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_line(const char* format, ...);

}  // namespace veltrane
