// Console wait on Linux: poll standard input and a signalfd together.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "app/console_wait.h"

namespace veltrane {

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_console_or_stop_signal() {
  const sigset_t set = stop_signals();
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  const nfds_t count = signal_fd >= 0 ? 2 : 1;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents != 0) {
      char c;
      // One character, discarded; end of input or an error returns at once too.
      while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
      }
      break;
    }
    if (count == 2 && fds[1].revents != 0) break;
  }
  if (signal_fd >= 0) close(signal_fd);
}

}  // namespace veltrane
