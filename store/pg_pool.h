// The shared store's connection pool: a bounded number of libpq connections, each owned by a
// pool thread of its own, so that the threads that serve requests (the web thread, the broker
// thread) never wait on the network. A caller hands run() a job and a budget; the job runs on a
// pool thread with a connection (PgSession) and its result is posted back to the caller's
// executor, the pattern of access/off_web_thread.h. The caller's continuation runs exactly
// once: with the job's result, or with StoreStatus::timed_out when the budget ran out first (a
// timer on the caller's executor), or unavailable at once when no connection is up or the
// queue is full.
//
// Each thread connects at start and, after a lost connection, again by itself with a backoff
// (100 ms, doubling, at most 5 s). A job that finds its thread without a connection waits for no
// reconnect: it is answered unavailable, so an outage costs a caller no more than a moment.
// Health figures (connections up, jobs, errors, timeouts, latency histogram) are atomics that
// any thread may read.
//
// Threads: run() and stop() from the owner's thread; jobs on the pool threads; continuations on
// the caller's executor, which must run its handlers one at a time (one thread or a strand).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "store/pg_session.h"

namespace veltrane {

template <typename T>
struct StoreResult {
  StoreStatus status = StoreStatus::ok;
  std::string error;  // why not ok
  T value{};          // the job's value (default when the job did not run or ran out of time)

  bool ok() const { return status == StoreStatus::ok; }
};

// Upper bounds of the latency histogram's buckets, in milliseconds (the last, +Inf, implied).
inline constexpr std::array<double, 11> kStoreLatencyBucketsMs = {0.5, 1,   2,   5,   10,  25,
                                                                  50,  100, 250, 500, 1000};

struct StoreHealth {
  int connections = 0;  // the pool's size
  int connected = 0;    // connections up now
  std::uint64_t jobs = 0;
  std::uint64_t errors = 0;       // jobs that failed (SQL error or link)
  std::uint64_t timeouts = 0;     // jobs answered timed_out
  std::uint64_t unavailable = 0;  // jobs answered unavailable (no connection, queue full)
  std::uint64_t reconnects = 0;   // connections made after the first
  std::size_t queued = 0;
  // Jobs by latency from run() to the result, per bucket (not cumulative), the last +Inf.
  std::array<std::uint64_t, kStoreLatencyBucketsMs.size() + 1> latency_counts{};
  double latency_sum_ms = 0;
  std::string last_error;
};

// The latency below which a share q (0..1) of the jobs finished: the upper bound of its bucket in
// milliseconds (the largest finite bound for the +Inf bucket), 0 without jobs.
double store_latency_quantile_ms(const StoreHealth& health, double q);

struct PgPoolSettings {
  std::string conninfo;
  int connections = 4;
  std::size_t max_queued = 4096;  // jobs waiting; more are answered unavailable
};

class PgPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PgPool(PgPoolSettings settings);
  ~PgPool();  // stops
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Starts the threads; each connects at once (start does not wait for it).
  void start();
  // Joins the threads after their jobs in progress; queued jobs are dropped without their
  // continuation (an ApiReply they own closes its connection unanswered).
  void stop();

  // Runs work(PgSession&) -> T on a pool thread within budget, then then(StoreResult<T>) on
  // executor, exactly once.
  template <typename T, typename Work, typename Then>
  void run(boost::asio::any_io_executor executor, Clock::duration budget, Work work, Then then);

  StoreHealth health() const;
  // Waits (bounded) until at least one connection is up: for start-up checks and tests.
  bool wait_connected(Clock::duration bound) const;

 private:
  struct Job {
    Clock::time_point queued_at;
    Clock::time_point deadline;
    // Runs the work on session (nullptr: answer without running, with that status).
    std::function<void(PgSession*, StoreStatus, const std::string&)> body;
  };

  // A job's continuation and its budget's timer, on the caller's executor.
  template <typename T, typename Then>
  struct Pending {
    Pending(boost::asio::any_io_executor executor, Then then_in)
        : timer(executor), then(std::move(then_in)) {}
    boost::asio::steady_timer timer;
    Then then;
    bool answered = false;
    void answer(StoreResult<T> result) {
      if (answered) return;
      answered = true;
      timer.cancel();
      then(std::move(result));
    }
  };

  bool enqueue(Job job);
  void thread_main(std::size_t index);
  void run_job(PgSession& session, Job& job);
  void try_connect(PgSession& session, bool first);
  void count_latency(Clock::duration taken);
  void note_error(const std::string& error);

  PgPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::string last_error_;  // under mutex_

  std::atomic<int> connected_{0};
  std::atomic<std::uint64_t> jobs_total_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint64_t> unavailable_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::array<std::atomic<std::uint64_t>, kStoreLatencyBucketsMs.size() + 1> latency_{};
  std::atomic<std::uint64_t> latency_sum_us_{0};
};

template <typename T, typename Work, typename Then>
void PgPool::run(boost::asio::any_io_executor executor, Clock::duration budget, Work work,
                 Then then) {
  const auto started = Clock::now();
  auto pending = std::make_shared<Pending<T, Then>>(executor, std::move(then));
  pending->timer.expires_after(budget);
  pending->timer.async_wait([this, pending, started](const boost::system::error_code& error) {
    if (error || pending->answered) return;
    timeouts_.fetch_add(1, std::memory_order_relaxed);
    count_latency(Clock::now() - started);
    StoreResult<T> result;
    result.status = StoreStatus::timed_out;
    result.error = "the store did not answer within the budget";
    pending->answer(std::move(result));
  });
  Job job;
  job.queued_at = started;
  job.deadline = started + budget;
  job.body = [this, executor, pending, work = std::move(work), started](
                 PgSession* session, StoreStatus status, const std::string& error) mutable {
    StoreResult<T> result;
    if (session != nullptr) {
      result.value = work(*session);
      if (session->timed_out()) {
        result.status = StoreStatus::timed_out;
        result.error = "the store did not answer in time";
      } else if (session->link_failed()) {
        result.status = StoreStatus::failed;
        result.error = "the connection to the store failed";
      }
    } else {
      result.status = status;
      result.error = error;
    }
    if (result.status != StoreStatus::timed_out) count_latency(Clock::now() - started);
    boost::asio::post(executor, [pending, result = std::move(result)]() mutable {
      pending->answer(std::move(result));
    });
  };
  jobs_total_.fetch_add(1, std::memory_order_relaxed);
  if (!enqueue(std::move(job))) {
    // Stopping or full: answered at once (on the executor, never inside run()).
    unavailable_.fetch_add(1, std::memory_order_relaxed);
    StoreResult<T> result;
    result.status = StoreStatus::unavailable;
    result.error = "the store's queue is full";
    boost::asio::post(executor, [pending, result = std::move(result)]() mutable {
      pending->answer(std::move(result));
    });
  }
}

}  // namespace veltrane
