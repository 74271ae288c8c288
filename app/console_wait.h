// Console mode's wait: one character on standard input, or SIGINT / SIGTERM, whichever comes
// first, so that a Ctrl-C or a container stop ends the program as cleanly as console input.
#pragma once

namespace veltrane {

// Blocks SIGINT and SIGTERM in the calling thread; threads created afterwards inherit the mask,
// so the signals stay pending until the wait collects them. Call before starting any thread.
void block_stop_signals();

// Returns once a character (or the end of input) has been read, or a stop signal is pending.
void wait_for_console_or_stop_signal();

}  // namespace veltrane
