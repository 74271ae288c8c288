// Process resource limits set at start-up: the open-file limit, so that the broker and the web
// server can hold thousands of connections. One file per platform (resource_limits_linux.cpp,
// resource_limits_win32.cpp).
#pragma once

namespace veltrane {

// Raises the limit on open files as far as the process may (Linux: the soft limit to the hard
// limit; Windows: the C runtime's stream table); quietly keeps the old one on failure.
void raise_open_file_limit();

}  // namespace veltrane
