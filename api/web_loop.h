// WebLoop: what another thread and a web-thread timer share with the web loop, for the parts
// that sample or receive on their own thread and hand the results to the web thread (HubMonitor,
// HubViews). open turns false (under the mutex) before the web loop goes, so nothing is posted
// to it afterwards; the timer lives and dies on the web thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane {

struct WebLoop {
  explicit WebLoop(boost::asio::any_io_executor executor) : web(std::move(executor)) {}

  // Any thread: runs handler on the web thread while the loop is open.
  template <typename Handler>
  void post(Handler&& handler) {
    std::lock_guard lock(mutex);
    if (open) boost::asio::post(web, std::forward<Handler>(handler));
  }

  // On the main thread, before the web server stops: nothing more is posted, and the timer goes
  // on the web thread while its loop still runs; a loop that does not answer within 5 s is left
  // as it is.
  static void close(const std::shared_ptr<WebLoop>& loop) {
    {
      std::lock_guard lock(loop->mutex);
      if (!loop->open) return;
      loop->open = false;
    }
    auto gone = std::make_shared<std::promise<void>>();
    auto done = gone->get_future();
    boost::asio::post(loop->web, [loop, gone] {
      loop->timer.reset();
      gone->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }

  std::mutex mutex;
  bool open = true;
  boost::asio::any_io_executor web;
  std::unique_ptr<boost::asio::steady_timer> timer;  // web thread
};

}  // namespace veltrane
