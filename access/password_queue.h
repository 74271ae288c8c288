// The bounded way onto the password worker: at most kMaxQueued checks or hashes wait or run at
// once, and any one client (an address, a login session) holds at most kMaxPerClient of them, so
// a flood from one place cannot keep everyone else's login out. A job that does not fit is
// answered 503 with Retry-After at once, never with a reply that could be mistaken for a wrong
// password.
//
// Owned by HubApi; used only on the web thread (the jobs themselves run on the worker).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "access/off_web_thread.h"

namespace veltrane {

class PasswordQueue {
 public:
  static constexpr std::size_t kMaxQueued = 128;
  static constexpr std::size_t kMaxPerClient = 16;
  static constexpr int kRetryAfterSeconds = 2;

  explicit PasswordQueue(BackgroundWorker& worker) : worker_(worker) {}

  // Runs work() on the worker and then(reply, result) on the web thread, charged to every
  // client in clients (empty keys are skipped). When the queue or a client's share is full,
  // answers 503 and runs nothing.
  template <typename Work, typename Then>
  void run(std::vector<std::string> clients, ApiReply reply, Work work, Then then) {
    std::erase(clients, std::string());
    if (!admit(clients)) return reply_busy(reply);
    run_off_web_thread(
        worker_, std::move(reply), std::move(work),
        [this, clients, then = std::move(then)](ApiReply answer, auto result) mutable {
          release(clients);
          then(std::move(answer), std::move(result));
        });
  }

  std::size_t in_use_by(const std::string& client) const;

 private:
  bool admit(const std::vector<std::string>& clients);
  void release(const std::vector<std::string>& clients);
  static void reply_busy(ApiReply& reply);

  BackgroundWorker& worker_;
  std::size_t in_use_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_client_;
};

}  // namespace veltrane
