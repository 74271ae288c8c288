// The shared store's pool threads: each owns one connection, reconnects with a backoff, and runs
// the queued jobs. See store/pg_pool.h.
#include "store/pg_pool.h"

#include <algorithm>

#include "common/log.h"

namespace veltrane {

namespace {

// The backoff doubles after each failed attempt (100, 200, 400, 800, 1600, 3200 ms), then stays at
// the 5 s cap.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLongestBackoff = std::chrono::seconds(5);

}  // namespace

PgPool::PgPool(PgPoolSettings settings) : settings_(std::move(settings)) {
  // A setting of 0 or less still gives one thread, so queued jobs always have some thread to take
  // them.
  settings_.connections = std::max(1, settings_.connections);
}

PgPool::~PgPool() {
  stop();
}

void PgPool::start() {
  std::lock_guard lock(mutex_);
  // Calling start() twice does nothing, and after stop() the pool never starts again.
  if (!threads_.empty() || stopping_) return;
  for (int i = 0; i < settings_.connections; ++i) {
    threads_.emplace_back([this, i] { thread_main(static_cast<std::size_t>(i)); });
  }
}

void PgPool::stop() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  // The notify comes after the lock is released; each waiting thread wakes, sees stopping_ and
  // leaves its loop.
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
  // dropped goes here, on the owner's thread, after the pool threads ended.
}

bool PgPool::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    // The queue holds at most max_queued jobs: with 4096, the 4097th waiting job is refused.
    if (stopping_ || jobs_.size() >= settings_.max_queued) return false;
    jobs_.push_back(std::move(job));
  }
  // Every thread: one that has no connection passes the job on by leaving it.
  wake_.notify_all();
  return true;
}

void PgPool::note_error(const std::string& error) {
  std::lock_guard lock(mutex_);
  last_error_ = error;
}

void PgPool::try_connect(PgSession& session, bool first) {
  if (auto error = session.connect(settings_.conninfo)) {
    std::string message = *error;
    // last_error_ is compared and replaced under the lock, so a failure that repeats at every
    // backoff step logs only once, until the message changes.
    const bool changed = [&] {
      std::lock_guard lock(mutex_);
      const bool differs = last_error_ != message;
      last_error_ = message;
      return differs;
    }();
    if (changed) {
      log_line(LogLevel::warning, LogArea::store, "The shared store cannot be reached: %s",
               log_safe(message).c_str());
    }
    return;
  }
  // first is cleared after the first attempt whether or not it succeeded, so a thread whose first
  // attempt failed counts its later success as a reconnect.
  if (!first) reconnects_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count before this connection, so 0 means the pool goes from no
  // connection to one: it logs once and clears the recorded error.
  if (connected_.fetch_add(1, std::memory_order_relaxed) == 0) {
    log_line(LogLevel::notice, LogArea::store, "The shared store is reachable.");
    note_error("");
  }
}

void PgPool::thread_main(std::size_t) {
  PgSession session;
  bool first = true;
  Clock::duration backoff = kFirstBackoff;
  auto next_attempt = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    // The connect runs without the lock because it can block on the network for up to libpq's
    // connect_timeout.
    if (!session.connected() && Clock::now() >= next_attempt) {
      lock.unlock();
      try_connect(session, first);
      first = false;
      lock.lock();
      if (session.connected()) {
        backoff = kFirstBackoff;
      } else {
        next_attempt = Clock::now() + backoff;
        backoff = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
      }
      continue;
    }
    // A thread without a connection leaves the jobs to the threads that have one, and fails
    // them (unavailable) only when none has.
    if (jobs_.empty() || (!session.connected() && connected_.load(std::memory_order_relaxed) > 0)) {
      // A connected thread sleeps until notified; one without a connection also wakes at
      // next_attempt to try again.
      if (session.connected()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next_attempt);
      }
      continue;
    }
    // The job is taken under the lock and run without it, so other threads can queue and take jobs
    // meanwhile.
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    const bool was_connected = session.connected();
    run_job(session, job);
    // A job that lost the link takes this thread out of connected_, and the next loop attempts to
    // reconnect at once.
    if (was_connected && !session.connected()) {
      connected_.fetch_sub(1, std::memory_order_relaxed);
      // The first attempt after a lost connection goes at once.
      backoff = kFirstBackoff;
      next_attempt = Clock::now();
    }
    lock.lock();
  }
  lock.unlock();
  // A thread that exits while connected takes its share out of connected_.
  if (session.connected()) connected_.fetch_sub(1, std::memory_order_relaxed);
}

void PgPool::run_job(PgSession& session, Job& job) {
  const auto now = Clock::now();
  // A job whose deadline passed while queued is not run; the body gets nullptr, and the timer's
  // earlier answer makes Pending::answer ignore this one.
  if (now >= job.deadline) {
    // Its caller was answered timed_out already; the body only releases what it holds.
    job.body(nullptr, StoreStatus::timed_out, "the store did not answer within the budget");
    return;
  }
  // This happens only when no thread has a connection, since otherwise an unconnected thread
  // leaves the queue alone; the caller gets the last recorded error.
  if (!session.connected()) {
    unavailable_.fetch_add(1, std::memory_order_relaxed);
    std::string error;
    {
      std::lock_guard lock(mutex_);
      error = last_error_.empty() ? "no connection to the store" : last_error_;
    }
    job.body(nullptr, StoreStatus::unavailable, error);
    return;
  }
  session.reset_job_marks();
  session.set_deadline(job.deadline);
  job.body(&session, StoreStatus::ok, {});
  // A link lost because the deadline passed is left out of errors_.
  if ((session.link_failed() && !session.timed_out()) || session.statement_failed())
    errors_.fetch_add(1, std::memory_order_relaxed);
  // settle() rolls back a transaction the job left open, so the next job on this connection starts
  // idle.
  if (session.connected()) session.settle();
  if (session.link_failed()) {
    note_error(session.timed_out() ? "the store did not answer in time"
                                   : "the connection to the store failed");
    log_line(LogLevel::warning, LogArea::store, "A connection to the shared store was dropped: %s",
             session.timed_out() ? "a statement outlived its deadline" : "the link failed");
  }
}

// The bucket is the first bound at or above ms: 3 ms goes to bucket 3 (bound 5), exactly 2 ms to
// bucket 2, and 2000 ms to bucket 11 (+Inf); the sum is kept in whole microseconds.
void PgPool::count_latency(Clock::duration taken) {
  const double ms = std::chrono::duration<double, std::milli>(taken).count();
  std::size_t bucket = 0;
  while (bucket < kStoreLatencyBucketsMs.size() && ms > kStoreLatencyBucketsMs[bucket]) ++bucket;
  latency_[bucket].fetch_add(1, std::memory_order_relaxed);
  latency_sum_us_.fetch_add(static_cast<std::uint64_t>(ms * 1000), std::memory_order_relaxed);
}

// The counters are read one by one without the lock, so they may differ slightly in time; queued
// and last_error are read under the lock.
StoreHealth PgPool::health() const {
  StoreHealth health;
  health.connections = settings_.connections;
  health.connected = connected_.load(std::memory_order_relaxed);
  health.jobs = jobs_total_.load(std::memory_order_relaxed);
  health.errors = errors_.load(std::memory_order_relaxed);
  health.timeouts = timeouts_.load(std::memory_order_relaxed);
  health.unavailable = unavailable_.load(std::memory_order_relaxed);
  health.reconnects = reconnects_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < latency_.size(); ++i) {
    health.latency_counts[i] = latency_[i].load(std::memory_order_relaxed);
  }
  health.latency_sum_ms =
      static_cast<double>(latency_sum_us_.load(std::memory_order_relaxed)) / 1000.0;
  std::lock_guard lock(mutex_);
  health.queued = jobs_.size();
  health.last_error = last_error_;
  return health;
}

double store_latency_quantile_ms(const StoreHealth& health, double q) {
  std::uint64_t total = 0;
  for (auto count : health.latency_counts) total += count;
  if (total == 0) return 0;
  // wanted is q times total, rounded up: with 10 jobs and q 0.95, 9.5 + 0.999999 gives 10, so the
  // bucket where the running count reaches 10 is returned.
  const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(total) + 0.999999);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < health.latency_counts.size(); ++i) {
    seen += health.latency_counts[i];
    if (seen >= wanted)
      return kStoreLatencyBucketsMs[std::min(i, kStoreLatencyBucketsMs.size() - 1)];
  }
  // Reached only when wanted exceeds total, that is when q is above 1.
  return kStoreLatencyBucketsMs.back();
}

// Polls connected_ every 10 ms and checks once more after the bound, so a bound of zero still
// gives one answer.
bool PgPool::wait_connected(Clock::duration bound) const {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (connected_.load(std::memory_order_relaxed) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return connected_.load(std::memory_order_relaxed) > 0;
}

}  // namespace veltrane
