// TcpRelay: a loopback TCP relay in front of a server port, for tests that cut connections in
// the middle of traffic or hold a client off. cut() resets every relayed connection at once,
// dropping what is still buffered in the relay, as a broken network would.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace testing_support {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Resets every connection relayed so far.
  void cut();
  // While closed, the relay resets every connection it accepts, as a port where nothing listens
  // would refuse it. Open at construction.
  void set_open(bool open) { open_ = open; }
  // How many connections were accepted so far.
  int connections() const { return connections_; }

 private:
  void run();

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{true};
  std::atomic<int> cut_requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testing_support
