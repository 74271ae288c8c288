// One thread that runs slow jobs (password hashing) in order, so that the web thread never waits
// for them. A job's continuation goes back to the web thread through the reply's executor.
//
// Shutdown: stop() must run while the web thread's io_context still exists (HttpApi::stop, before
// the web server stops): it joins the thread after the job in progress and drops the jobs still
// queued, whose replies then close their connections. Jobs posted afterwards are dropped too.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "web/api_reply.h"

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

// Runs work() on the worker, then then(reply, result) on the web thread.
template <typename Work, typename Then>
void run_off_web_thread(BackgroundWorker& worker, ApiReply reply, Work work, Then then) {
  auto web = reply.web_executor();
  worker.post([web, reply = std::move(reply), work = std::move(work),
               then = std::move(then)]() mutable {
    auto result = work();
    boost::asio::post(
        web, [reply = std::move(reply), then = std::move(then),
              result = std::move(result)]() mutable { then(std::move(reply), std::move(result)); });
  });
}
