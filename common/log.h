// The system's printed lines: each goes to standard output whole and is flushed at once, so that
// an operator, a service manager's journal and the tests see it when it happens. Every line the
// system prints passes through here; callers give the text without its line end.
#pragma once

namespace veltrane {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_line(const char* format, ...);

}  // namespace veltrane
