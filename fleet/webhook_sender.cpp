// The webhook's queue, its one exchange at a time, and the pauses between tries.
#include "fleet/webhook_sender.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "fleet/http_fetch.h"

namespace veltrane {

namespace asio = boost::asio;

WebhookSender::WebhookSender(Options options)
    : options_(std::move(options)), work_(io_.get_executor()), retry_timer_(io_) {}

WebhookSender::~WebhookSender() {
  stop();
}

void WebhookSender::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { io_.run(); });
}

void WebhookSender::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

void WebhookSender::send(std::string json) {
  asio::post(io_, [this, json = std::move(json)]() mutable {
    if (waiting_.size() >= kMaxWaiting) {
      // The oldest waiting one goes; the one on its way stays.
      waiting_.erase(waiting_.begin() + (busy_ ? 1 : 0));
      ++failed_;
    }
    waiting_.push_back(std::move(json));
    if (!busy_) next();
  });
}

void WebhookSender::next() {
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  busy_ = true;
  tries_ = 0;
  attempt();
}

void WebhookSender::attempt() {
  FetchLimits limits;
  limits.timeout = options_.timeout;
  limits.max_body_bytes = 64 * 1024;  // the receiver's answer is not used
  http_post(io_, options_.url, waiting_.front(), "application/json", limits,
            [this](FetchResult result) {
              if (result.ok) {
                ++delivered_;
                reported_ = false;
                waiting_.pop_front();
                return next();
              }
              if (!reported_) {
                // Once until a delivery succeeds again: a dead receiver does not flood the log.
                reported_ = true;
                log_line(LogLevel::warning, LogArea::fleet, "Alert webhook %s: %s",
                         log_safe(options_.url).c_str(), log_safe(result.error).c_str());
              }
              if (tries_ >= options_.retries) {
                ++failed_;
                waiting_.pop_front();
                return next();
              }
              const auto pause = std::chrono::seconds(std::min(30, 1 << std::min(tries_, 5)));
              ++tries_;
              retry_timer_.expires_after(pause);
              retry_timer_.async_wait([this](boost::system::error_code ec) {
                if (!ec) attempt();
              });
            });
}

}  // namespace veltrane
