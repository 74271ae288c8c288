// The HTTP server host: one thread running one Asio event loop with the listener, every
// connection, the API handlers and the 10-second session sweep. Nothing here takes a lock;
// start and stop meet the web thread only through stop_requested and the loop's own stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include <utility>
#include <boost/asio/io_context.hpp>

#include "web/static_files.h"

class ClusterApp;

class WebServer {
 public:
  static constexpr int kExpiryPeriodSeconds = 10;
  static constexpr int kStartCheckMilliseconds = 2000;
  static constexpr int kStopWaitMilliseconds = 5000;

  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Launches the web thread and waits up to 2000 ms: true when it is still running then (or a
  // thread already exists), false when it ended (it could not listen).
  bool start(std::uint16_t port, ClusterApp* user_data);
  // Asks the web thread to end and waits at most 5000 ms for it.
  void stop();

  std::unique_ptr<ServeOptions> serve_options;
  std::atomic<int> stop_requested{1};

 private:
  void run(std::promise<void> ended);

  std::uint16_t port_ = 0;
  ClusterApp* user_data_ = nullptr;
  std::unique_ptr<boost::asio::io_context> io_;
  std::thread thread_;
  std::future<void> thread_ended_;
};
