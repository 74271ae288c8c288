// Process resource limits set at start-up: the open-file limit, so that the broker and the web
// server can hold thousands of connections.
#pragma once

namespace veltrane {

// Raises the soft limit on open files to the hard limit; quietly keeps the old one on failure.
void raise_open_file_limit();

}  // namespace veltrane
