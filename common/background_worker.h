// One thread that runs slow jobs (password hashing) in order, so that the thread that posts them
// never waits for them. Owned by whoever posts; the worker thread touches only the jobs.
//
// Shutdown: stop() joins the thread after the job in progress and drops the jobs still queued
// (destroying what they own). Jobs posted afterwards are dropped too.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace veltrane {

class BackgroundWorker {
 public:
  BackgroundWorker();
  ~BackgroundWorker();  // stops
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Queues job; false (and the job is destroyed) once the worker is stopping.
  template <typename Job>
  bool post(Job job) {
    // std::function needs a copyable target; the job may own move-only parts (an ApiReply).
    auto shared = std::make_shared<Job>(std::move(job));
    return enqueue([shared] { (*shared)(); });
  }
  void stop();
  // Jobs waiting, the one running not counted.
  std::size_t queued() const;

 private:
  bool enqueue(std::function<void()> job);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrane
