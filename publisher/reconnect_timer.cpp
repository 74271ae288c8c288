// ReconnectTimer: one thread waiting on a condition variable for its due time or its stop.
#include "publisher/reconnect_timer.h"

#include <utility>

namespace veltrane {

ReconnectTimer::ReconnectTimer(std::function<void()> action) : action_(std::move(action)) {}

ReconnectTimer::~ReconnectTimer() {
  stop();
}

void ReconnectTimer::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  due_.reset();
  // The thread starts while the lock is held, so run() blocks on mutex_ until start() returns;
  // clearing due_ keeps a time left from before a stop() from firing on restart.
  thread_ = std::thread(&ReconnectTimer::run, this);
}

void ReconnectTimer::schedule(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  due_ = std::chrono::steady_clock::now() + delay;
  wake_.notify_all();
}

void ReconnectTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    due_.reset();
    wake_.notify_all();
  }
  // The join happens outside the lock because run() takes mutex_ again after each action, and a
  // running action finishes before stop() returns.
  if (thread_.joinable()) thread_.join();
}

void ReconnectTimer::run() {
  std::unique_lock lock(mutex_);
  while (running_) {
    if (!due_) {
      wake_.wait(lock);
      continue;
    }
    // A notify from schedule() or stop(), or a spurious wakeup, loops back to read running_ and
    // due_ afresh.
    if (wake_.wait_until(lock, *due_) == std::cv_status::no_timeout) continue;
    // On timeout due_ is checked again, since a schedule() or stop() may have changed or cleared
    // it just as the wait ended.
    if (!due_ || std::chrono::steady_clock::now() < *due_) continue;
    due_.reset();
    // The action runs unlocked, so it may call schedule() itself without deadlocking.
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace veltrane
