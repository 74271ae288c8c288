// WebhookSender: POSTs JSON documents (the alerts' changes) to one http:// URL on a thread of its
// own, so that a slow or dead receiver never holds up the thread that sends. Documents go out one
// at a time in the order given; each exchange is bounded by the timeout, and a failed one (no
// answer in time, refused, a status other than 2xx) is tried again after 1 s, 2 s, 4 s, ... (at
// most 30 s) up to `retries` more times, then given up and counted. At most kMaxWaiting documents
// wait; a newer one beyond that drops the oldest waiting, counted. stop() ends at once: what
// still waits is given up.
//
// Owned by HubMonitor: start and stop on the main thread, send on the web thread, everything
// else on the sender's thread. The counters are atomics any thread may read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane {

class WebhookSender {
 public:
  static constexpr std::size_t kMaxWaiting = 1000;

  struct Options {
    std::string url;  // http://host[:port]/path
    std::chrono::milliseconds timeout{5000};
    int retries = 3;
  };

  explicit WebhookSender(Options options);
  ~WebhookSender();  // stops
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  void start();
  void stop();
  // Queues one JSON document; any thread.
  void send(std::string json);

  std::uint64_t delivered() const { return delivered_.load(); }
  std::uint64_t failed() const { return failed_.load(); }  // given up, or dropped waiting

 private:
  void next();
  void attempt();

  Options options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer retry_timer_;
  std::thread thread_;
  // Sender's thread only.
  std::deque<std::string> waiting_;
  bool busy_ = false;
  int tries_ = 0;
  bool reported_ = false;  // a failure was printed since the last delivery
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace veltrane
