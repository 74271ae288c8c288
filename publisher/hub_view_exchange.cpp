// HubViewExchange: the views' connection, its reconnects and its lines.
#include "publisher/hub_view_exchange.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "publisher/asio_link.h"

namespace veltrane {

HubViewExchange::HubViewExchange() = default;

HubViewExchange::~HubViewExchange() {
  stop();
}

bool HubViewExchange::start(const MqttConnectParams& params, PublisherTarget target,
                            Options options) {
  if (thread_.joinable()) return false;
  target_ = std::move(target);
  target_.persistent_session = false;
  options_ = std::move(options);
  link_ = std::make_unique<AsioLink>(loop_);
  link_->subscribe_on_connect(options_.filter, options_.max_message_bytes);
  // The link keeps its own encoded login; the caller's copy is the caller's to clear.
  if (link_->create(params, target_, *this) != PublisherLink::kSuccess) {
    link_.reset();
    return false;
  }
  work_.emplace(loop_.get_executor());
  link_->connect();
  thread_ = std::thread([this] { loop_.run(); });
  return true;
}

void HubViewExchange::publish(std::string payload) {
  // The link itself refuses to send without a connection; the flag is only what the console shows.
  if (!thread_.joinable()) return;
  boost::asio::post(loop_, [this, payload = std::move(payload)] {
    if (stopping_ || link_ == nullptr) return;
    if (link_->send_volatile(options_.own_topic, payload) == PublisherLink::kSuccess) ++sent_;
  });
}

void HubViewExchange::stop() {
  if (!thread_.joinable()) return;
  boost::asio::post(loop_, [this] {
    stopping_ = true;
    reconnect_timer_.cancel();
    if (link_ != nullptr && link_->disconnect(1000) == PublisherLink::kSuccess) {
      // The link answers within its timeout; this is the bound should it not.
      stop_timer_.expires_after(std::chrono::milliseconds(2000));
      stop_timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) link_disconnected(false);
      });
      return;
    }
    link_disconnected(false);
  });
  thread_.join();
}

void HubViewExchange::reconnect_later() {
  if (stopping_) return;
  reconnect_timer_.expires_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
  reconnect_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopping_ || link_ == nullptr) return;
    link_->connect();
  });
}

// The link's reports come on this thread, never inside a call of the link but for
// link_message, which only hands the bytes on.
void HubViewExchange::link_connected() {
  boost::asio::post(loop_, [this] {
    connected_ = true;
    if (!was_connected_) {
      log_line(LogLevel::notice, LogArea::publisher,
               "Hub views: exchanging on %s with the other hubs", options_.filter.c_str());
    }
    was_connected_ = true;
  });
}

void HubViewExchange::link_connect_failed() {
  boost::asio::post(loop_, [this] {
    if (connected_ && !stopping_) {
      log_line(LogLevel::warning, LogArea::publisher,
               "Hub views: no connection to the cluster; connecting again");
    }
    connected_ = false;
    reconnect_later();
  });
}

void HubViewExchange::link_lost(std::optional<std::string>) {
  boost::asio::post(loop_, [this] {
    connected_ = false;
    if (!stopping_) {
      log_line(LogLevel::warning, LogArea::publisher,
               "Hub views: connection to the cluster lost; connecting again");
    }
    reconnect_later();
  });
}

void HubViewExchange::link_disconnected(bool) {
  boost::asio::post(loop_, [this] {
    if (link_ == nullptr) return;
    connected_ = false;
    stop_timer_.cancel();
    reconnect_timer_.cancel();
    link_.reset();
    work_.reset();
    loop_.stop();
  });
}

void HubViewExchange::link_message(std::string_view topic, std::string_view payload) {
  // A message comes only over a connection that is up.
  connected_ = true;
  if (stopping_ || topic == options_.own_topic || !options_.receive) return;
  options_.receive(topic, payload);
}

void HubViewExchange::link_oversized(std::size_t bytes) {
  if (options_.oversized) options_.oversized(bytes);
}

}  // namespace veltrane
