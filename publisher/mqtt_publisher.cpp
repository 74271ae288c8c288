// MqttPublisher: the publishing thread's event loop around its client connection (PublisherLink),
// with the lines it prints.
#include "publisher/mqtt_publisher.h"
#include "common/log.h"
#include "common/text_util.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

namespace veltrane {

MqttPublisher::MqttPublisher(MqttClientKind client) : client_(client) {
  std::memset(&params_, 0, sizeof params_);
}

MqttPublisher::~MqttPublisher() {
  disconnect();
}

int MqttPublisher::connect(const MqttConnectParams& new_params, const PublisherTarget& target) {
  // A second connect must change nothing, not even the copy the link points into.
  if (link_ != nullptr || thread_.joinable()) return -1;
  params_ = new_params;
  target_ = target;
  link_ = make_publisher_link(client_, loop_);
  if (link_ == nullptr) return -1;
  if (const int rc = link_->create(params_, target_, *this); rc != PublisherLink::kSuccess) {
    link_.reset();
    return rc;
  }

  connected_ = false;
  stopping_ = false;
  finishing_ = false;
  outbox_.clear();
  queue_.open();
  loop_.restart();
  work_.emplace(loop_.get_executor());
  // Reports of this connect wait in the loop's queue until the thread runs.
  const int rc = link_->connect();
  if (rc != PublisherLink::kSuccess) {
    log_line("Failed to connect, return code %d", rc);
    boost::asio::post(loop_, [this] { schedule_reconnect(); });
  }
  thread_ = std::thread([this] { loop_.run(); });
  return rc;
}

int MqttPublisher::publish(const char* topic, const void* payload, int length) {
  const auto pushed = queue_.push(
      topic, std::string_view(static_cast<const char*>(payload), static_cast<std::size_t>(length)));
  if (!pushed.accepted) return -1;  // no handle: never connected, or disconnected
  if (pushed.overflow_started) {
    log_line("Publish buffer full (%d events), dropping the oldest", kMaxBufferedEvents);
  }
  if (pushed.wake) boost::asio::post(loop_, [this] { pump(); });
  return 0;
}

void MqttPublisher::disconnect() {
  queue_.close();
  if (!thread_.joinable()) return;
  boost::asio::post(loop_, [this] { begin_stop(); });
  thread_.join();
  work_.reset();
  queue_.clear();
}

bool MqttPublisher::holds_nothing() {
  if (!thread_.joinable()) return queue_.size() == 0;
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  boost::asio::post(loop_, [this, answer] { answer->set_value(outbox_.empty()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return result.get() && queue_.size() == 0;
}

MqttPublisher::Stats MqttPublisher::stats() {
  return {connected(),      queue_.size(),      outbox_depth_.load(),
          queue_.dropped(), reconnects_.load(), set_aside_.load()};
}

void MqttPublisher::pump() {
  if (!connected_ || finishing_ || link_ == nullptr) return;
  if (const std::size_t room = outbox_.room(); room > 0) {
    std::deque<EventHandoff::Event> taken;
    queue_.take(room, taken);
    for (auto& event : taken) outbox_.add(std::move(event));
  }
  while (auto pending = outbox_.next()) {
    int token = 0;
    const int rc = link_->send(pending->event.topic, pending->event.payload, token);
    if (rc == PublisherLink::kSuccess) {
      outbox_.sent(token, std::move(*pending));
    } else if (rc == PublisherLink::kDisconnected) {
      // The connection went before its loss reached this thread: it waits for the next one.
      outbox_.unsent(std::move(*pending));
      break;
    } else {
      log_line("Failed to publish message, return code %d", rc);
    }
  }
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
}

void MqttPublisher::on_connected() {
  // The library may report one connection through both of its callbacks: print it once.
  if (connected_ || finishing_) return;
  connected_ = true;
  connected_flag_ = true;
  // Of a list, the library does not say reliably which broker answered.
  if (target_.servers.size() > 1) {
    std::string list;
    for (const auto& name : target_.servers) list += (list.empty() ? "" : ", ") + name;
    log_line("Successful connection to one of %s", list.c_str());
  } else {
    log_line("Successful connection to %s", params_.server_address);
  }
  pump();
}

void MqttPublisher::on_connect_failed() {
  if (stopping_) return;
  connected_ = false;
  connected_flag_ = false;
  log_line("Connection failed, Reconnecting");
  schedule_reconnect();
}

void MqttPublisher::on_lost(const std::optional<std::string>& cause) {
  connected_ = false;
  connected_flag_ = false;
  // With a clean session the library gives up what was in flight; it goes out again, first.
  if (auto refused = outbox_.interrupt_all()) set_aside(*refused);
  if (stopping_) {
    finish_stop();
    return;
  }
  log_line("Connection lost cause: %s, Reconnecting", cause ? cause->c_str() : "(null)");
  schedule_reconnect();
}

void MqttPublisher::on_acknowledged(int token) {
  outbox_.settle(token);
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
  pump();
  if (stopping_ && outbox_.empty() && queue_.size() == 0) finish_stop();
}

void MqttPublisher::on_failed(int token) {
  // Token 0 is the library's "a write failed, token unknown": the loss of the connection
  // follows and brings everything in flight back.
  if (outbox_.interrupt(token)) pump();
}

void MqttPublisher::set_aside(const EventHandoff::Event& event) {
  ++set_aside_;
  log_line(
      "Event on %s set aside: the broker closed the connection right after it %d times; the "
      "events after it go on",
      printable(event.topic).c_str(), MqttOutbox::kMaxRefusals);
  renew_link_ = true;
}

void MqttPublisher::schedule_reconnect() {
  ++reconnects_;
  reconnect_timer_.expires_after(std::chrono::milliseconds(kReconnectDelayMilliseconds));
  reconnect_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopping_ || link_ == nullptr) return;
    if (renew_link_) {
      // A fresh client holds nothing of the last connection's, the set-aside event included.
      // Should it not be made (create printed why), the old one carries on.
      auto fresh = make_publisher_link(client_, loop_);
      if (fresh != nullptr && fresh->create(params_, target_, *this) == PublisherLink::kSuccess) {
        link_ = std::move(fresh);
        renew_link_ = false;
      }
    }
    const int rc = link_->connect();
    if (rc != PublisherLink::kSuccess) {
      log_line("Failed to connect, return code %d", rc);
      schedule_reconnect();
    }
  });
}

void MqttPublisher::begin_stop() {
  stopping_ = true;
  reconnect_timer_.cancel();
  // Without a connection nothing more can reach the broker.
  if (!connected_) {
    finish_stop();
    return;
  }
  pump();
  if (outbox_.empty() && queue_.size() == 0) {
    finish_stop();
    return;
  }
  stop_timer_.expires_after(std::chrono::milliseconds(kStopFlushMilliseconds));
  stop_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) finish_stop();
  });
}

void MqttPublisher::finish_stop() {
  if (finishing_) return;
  finishing_ = true;
  reconnect_timer_.cancel();
  if (connected_ && link_ != nullptr) {
    constexpr int kTimeoutMilliseconds = 1000;
    if (link_->disconnect(kTimeoutMilliseconds) == PublisherLink::kSuccess) {
      // The link answers within its timeout; this is the bound should it not.
      stop_timer_.expires_after(std::chrono::milliseconds(2 * kTimeoutMilliseconds));
      stop_timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) release_handle();
      });
      return;
    }
  }
  release_handle();
}

void MqttPublisher::release_handle() {
  stop_timer_.cancel();
  link_.reset();
  connected_ = false;
  connected_flag_ = false;
  outbox_.clear();
  work_.reset();
  loop_.stop();
}

template <typename Handler>
void MqttPublisher::post_to(Handler handler) {
  boost::asio::post(loop_, [this, handler = std::move(handler)] { handler(*this); });
}

void MqttPublisher::link_connected() {
  post_to([](MqttPublisher& self) { self.on_connected(); });
}

void MqttPublisher::link_connect_failed() {
  post_to([](MqttPublisher& self) { self.on_connect_failed(); });
}

void MqttPublisher::link_lost(std::optional<std::string> cause) {
  post_to([cause = std::move(cause)](MqttPublisher& self) { self.on_lost(cause); });
}

void MqttPublisher::link_delivered(int token) {
  post_to([token](MqttPublisher&) {
    log_line("Message with token value %d delivery confirmed", token);
  });
}

void MqttPublisher::link_acknowledged(int token) {
  post_to([token](MqttPublisher& self) { self.on_acknowledged(token); });
}

void MqttPublisher::link_failed(int token) {
  post_to([token](MqttPublisher& self) { self.on_failed(token); });
}

void MqttPublisher::link_disconnected(bool clean) {
  post_to([clean](MqttPublisher& self) {
    if (clean) log_line("Successful disconnection");
    self.release_handle();
  });
}

}  // namespace veltrane
