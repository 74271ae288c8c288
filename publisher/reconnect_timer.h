// ReconnectTimer: runs one action after a delay on a thread of its own. The MQTT client's
// failure callbacks use it for their pause before reconnecting, because a callback that slept
// on the library's thread would hold the library's lock and stall every publish meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace veltrane {

class ReconnectTimer {
 public:
  explicit ReconnectTimer(std::function<void()> action);
  ~ReconnectTimer();
  ReconnectTimer(const ReconnectTimer&) = delete;
  ReconnectTimer& operator=(const ReconnectTimer&) = delete;

  // Starts the timer thread; afterwards schedule arms it.
  void start();
  // Runs the action once the delay has passed (a later call replaces an earlier one). Ignored
  // while the timer is not started.
  void schedule(std::chrono::milliseconds delay);
  // Cancels what is scheduled and ends the thread; waits for an action that is running.
  void stop();

 private:
  void run();

  std::function<void()> action_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace veltrane
