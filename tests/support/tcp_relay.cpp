// TcpRelay: one poll loop over the listener and every pair of relayed sockets.
#include "tests/support/tcp_relay.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

// Closes with a reset rather than an orderly close, dropping unsent data.
void reset_close(int fd) {
  // A linger of on with zero seconds makes close send a reset at once instead of a FIN.
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(fd);
}

struct Pair {
  int client;
  int server;
};

}  // namespace

// Binding port 0 lets the kernel pick a free loopback port, read back by getsockname. The thread
// starts only after port_ and the wake pipe exist. The pipe is non-blocking so run() can drain it
// until it is empty.
TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("TcpRelay: cannot listen");
  }
  socklen_t length = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&TcpRelay::run, this);
}

TcpRelay::~TcpRelay() {
  // stop_ is set before the wake byte is written, so the woken loop sees it at its while check.
  stop_ = true;
  const char byte = 's';
  (void)!write(wake_pipe_[1], &byte, 1);
  thread_.join();
  close(listener_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

// Only counts the request; the relay thread does the resets, so pairs is only touched by that
// thread. Several cuts made before the thread wakes are handled as one.
void TcpRelay::cut() {
  ++cut_requests_;
  const char byte = 'c';
  (void)!write(wake_pipe_[1], &byte, 1);
}

// The 1000 ms poll timeout makes the loop check stop_ and pending cuts at least once a second,
// even without a wake byte.
void TcpRelay::run() {
  std::vector<Pair> pairs;
  int cuts_done = 0;
  char buffer[16384];
  while (!stop_) {
    // Cuts are handled before polling, so every pair accepted before the thread saw the request is
    // reset too.
    if (cut_requests_ != cuts_done) {
      cuts_done = cut_requests_;
      for (const auto& pair : pairs) {
        reset_close(pair.client);
        reset_close(pair.server);
      }
      pairs.clear();
    }
    // The fds layout is fixed: 0 is the wake pipe, 1 the listener, and pair i has its client at
    // 2+2i and its server at 3+2i; the relay code below indexes revents by this layout.
    std::vector<pollfd> fds = {{wake_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& pair : pairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents != 0) {
      while (read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // While set_open(false) is in effect, or when the target refuses, the client is reset.
        // connections_ counts only clients that got a server side.
        const int server = open_ ? connect_loopback(target_port_) : -1;
        if (server < 0) {
          reset_close(client);
        } else {
          pairs.push_back({client, server});
          ++connections_;
        }
      }
    }
    // Relay in both directions; a pair where either side ended is closed on both. A pair
    // accepted just now was not polled yet: it is kept as it is.
    const std::size_t polled = (fds.size() - 2) / 2;
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& pair = pairs[i];
      if (i >= polled) {
        kept.push_back(pair);
        continue;
      }
      bool ended = false;
      const pollfd& from_client = fds[2 + 2 * i];
      const pollfd& from_server = fds[3 + 2 * i];
      // Client to server is handled first, then server to client; once one direction has ended,
      // the other is skipped.
      for (const auto& [readable, from, to] :
           {std::tuple{from_client.revents, pair.client, pair.server},
            std::tuple{from_server.revents, pair.server, pair.client}}) {
        if (ended || readable == 0) continue;
        // One read of at most 16384 bytes per readable side per round; poll reports the rest again
        // on the next round. POLLHUP or POLLERR also make revents nonzero, and read then returns 0
        // or -1, ending the pair.
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) {
          ended = true;
          continue;
        }
        ssize_t sent = 0;
        // Loops over partial sends so the whole chunk goes out. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        while (sent < n) {
          const ssize_t w =
              send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            ended = true;
            break;
          }
          sent += w;
        }
      }
      if (ended) {
        // A pair that ended on its own is closed in an orderly way, unlike the resets done by
        // cut().
        close(pair.client);
        close(pair.server);
      } else {
        kept.push_back(pair);
      }
    }
    pairs = std::move(kept);
  }
  // On stop, the remaining pairs are closed in an orderly way, not reset.
  for (const auto& pair : pairs) {
    close(pair.client);
    close(pair.server);
  }
}

}  // namespace testing_support
