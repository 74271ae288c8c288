// Slow work for an API reply, off the web thread: the work runs on a BackgroundWorker and its
// continuation comes back to the web thread through the reply's executor, where the session
// table and the user store may be touched again.
#pragma once

#include <utility>

#include <boost/asio/post.hpp>

#include "common/background_worker.h"
#include "web/api_reply.h"

namespace veltrane {

// Runs work() on the worker, then then(reply, result) on the web thread. When the worker is
// stopping the job is dropped and the reply closes its connection unanswered.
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

}  // namespace veltrane
