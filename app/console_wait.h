// Console mode's wait: one character on standard input (a line at a terminal), the end of input,
// or a stop request, whichever comes first, so that a Ctrl-C or a container stop ends the program
// as cleanly as console input. The stop requests are SIGINT and SIGTERM on Linux
// (console_wait_linux.cpp), and Ctrl-C, Ctrl-Break, closing the console window, log-off and
// shutdown on Windows (console_wait_win32.cpp).
#pragma once

namespace veltrane {

// Takes the stop requests over from their default action (which ends the process at once) and
// keeps them until the wait collects them. On Linux it blocks SIGINT and SIGTERM in the calling
// thread; threads created afterwards inherit the mask. Call before starting any thread.
void block_stop_signals();

// Returns once a character (or the end of input) has been read, or a stop request is pending.
void wait_for_console_or_stop_signal();

}  // namespace veltrane
