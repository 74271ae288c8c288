// The HTTP server host: one thread running one Asio event loop with the listener (and the HTTPS
// listener, when configured), every connection, the request handler and the periodic sweep. The
// listener is opened on the caller's thread, so a port that is taken fails start at once; the web
// thread then runs the loop alone.
//
// Owned by the main thread (start, stop); everything inside runs on the web thread. The two meet
// only through the loop's own thread-safe stop() and the thread's end.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include <utility>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/connection_limiter.h"
#include "web/static_files.h"

namespace veltrane {

class RequestHandler;

class WebServer {
 public:
  static constexpr int kSweepPeriodSeconds = 10;
  // After the listener is open the web thread must still show that it runs: start waits this
  // long and fails if the thread ended meanwhile. This is the one delay start-up shows.
  static constexpr int kStartCheckMilliseconds = 2000;

  WebServer();
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Before start: also serve the same over TLS on 0.0.0.0:port, with tls's certificate and key.
  void serve_https(std::uint16_t port, std::shared_ptr<boost::asio::ssl::context> tls);
  // Before start: caps on the connections of both listeners together, in all and per address
  // (none unless set). Over a cap a new connection is closed at once.
  void limit_connections(ConnectionLimiter::Limits limits) { limits_ = limits; }
  // Opens the listener on 0.0.0.0:port ("Failed to create listener" and false when it cannot)
  // and the HTTPS listener when configured ("Failed to create HTTPS listener"), launches the web
  // thread and waits kStartCheckMilliseconds: true when it still runs then. handler must outlive
  // stop(). True at once when already started.
  bool start(std::uint16_t port, RequestHandler& handler, ServeOptions options);
  // Ends the loop and joins the web thread (handlers never block it); open connections close.
  void stop();
  // After a successful start: the web loop's executor, for work that must run on the web thread.
  boost::asio::any_io_executor executor() const { return io_->get_executor(); }

 private:
  void run(std::promise<void> ended);

  std::uint16_t port_ = 0;
  std::uint16_t https_port_ = 0;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  RequestHandler* handler_ = nullptr;
  ServeOptions options_;
  ConnectionLimiter::Limits limits_;
  std::unique_ptr<ConnectionLimiter> limiter_;  // used on the web thread; outlives io_
  std::unique_ptr<boost::asio::io_context> io_;
  std::thread thread_;
};

}  // namespace veltrane
