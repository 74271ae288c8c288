// MqttPublisher: the publishing thread's event loop around its client connection (PublisherLink),
// with the lines it prints.
#include "publisher/mqtt_publisher.h"
#include "common/fixed_lines.h"
#include "common/log.h"
#include "publisher/asio_link.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

namespace veltrane {

MqttPublisher::MqttPublisher() {
  std::memset(&params_, 0, sizeof params_);
  // Events are taken from the start: those published before connect wait for the connection.
  queue_.open();
}

MqttPublisher::~MqttPublisher() {
  disconnect();
}

int MqttPublisher::connect(const MqttConnectParams& new_params, const PublisherTarget& target) {
  // A second connect must change nothing, not even the copy the link points into.
  if (link_ != nullptr || thread_.joinable()) return -1;
  params_ = new_params;
  target_ = target;
  link_ = std::make_unique<AsioLink>(loop_);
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
    log_connect_failed(rc);
    boost::asio::post(loop_, [this] { schedule_reconnect(); });
  }
  schedule_sync();
  thread_ = std::thread([this] { loop_.run(); });
  return rc;
}

bool MqttPublisher::open_spool(const EventSpool::Options& options, int sync_milliseconds,
                               std::string& error) {
  if (thread_.joinable()) return false;
  EventSpool::Options spool_options = options;
  spool_options.sync_every_append = sync_milliseconds == 0;
  sync_milliseconds_ = sync_milliseconds;
  if (!spool_.open(spool_options, error)) return false;
  const auto& found = spool_.recovery();
  if (found.cut_bytes > 0) {
    log_line(LogLevel::warning, LogArea::publisher,
             "Event spool: %llu damaged bytes cut (%llu stretches skipped)",
             static_cast<unsigned long long>(found.cut_bytes),
             static_cast<unsigned long long>(found.skipped_records));
  }
  if (found.records > 0) {
    log_line(LogLevel::notice, LogArea::publisher,
             "Event spool: %llu events not yet acknowledged are sent again first",
             static_cast<unsigned long long>(found.records));
  }
  return true;
}

int MqttPublisher::publish(const char* topic, const void* payload, int length) {
  const std::string_view bytes(static_cast<const char*>(payload), static_cast<std::size_t>(length));
  // Into the spool as soon as it is open, also before connect has started the publishing
  // thread: the pump posted now runs once it does.
  if (spool_.is_open()) {
    if (spool_.append(topic, bytes) != 0) {
      std::uint64_t dropped = 0;
      if (spool_.take_drop_report(dropped)) {
        log_line(LogLevel::warning, LogArea::publisher,
                 "Event spool full, dropping the oldest events (%llu so far)",
                 static_cast<unsigned long long>(dropped));
      }
      if (!pump_posted_.exchange(true)) boost::asio::post(loop_, [this] { pump(); });
      return 0;
    }
    // Not durable: the event still goes out, from memory.
    log_line(LogLevel::warning, LogArea::publisher, "Event spool: %s; the event is kept in memory",
             spool_.last_error().c_str());
  }
  const auto pushed = queue_.push(topic, bytes);
  if (!pushed.accepted) return -1;  // disconnected
  if (pushed.overflow_started) {
    log_line(LogLevel::warning, LogArea::publisher,
             "Publish buffer full (%d events), dropping the oldest", kMaxBufferedEvents);
  }
  if (pushed.wake) boost::asio::post(loop_, [this] { pump(); });
  return 0;
}

void MqttPublisher::disconnect() {
  queue_.close();
  if (!thread_.joinable()) {
    spool_.close();
    return;
  }
  boost::asio::post(loop_, [this] { begin_stop(); });
  thread_.join();
  work_.reset();
  queue_.clear();
  // What the broker did not acknowledge stays in the spool for the next start.
  spool_.close();
}

bool MqttPublisher::holds_nothing() {
  if (!thread_.joinable()) return queue_.size() == 0;
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  boost::asio::post(loop_, [this, answer] {
    answer->set_value(outbox_.empty() && (!spool_.is_open() || spool_.stats().events == 0));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return result.get() && queue_.size() == 0;
}

MqttPublisher::Stats MqttPublisher::stats() {
  Stats stats;
  stats.connected = connected();
  stats.queued = queue_.size();
  stats.outbox = outbox_depth_.load();
  stats.dropped = queue_.dropped();
  stats.reconnects = reconnects_.load();
  stats.set_aside = set_aside_.load();
  if (spool_.is_open()) {
    stats.spooled = true;
    stats.spool = spool_.stats();
  }
  return stats;
}

void MqttPublisher::pump() {
  pump_posted_ = false;
  if (!connected_ || finishing_ || link_ == nullptr) return;
  if (spool_.is_open()) {
    if (const std::size_t room = outbox_.room(); room > 0) {
      std::vector<EventSpool::Record> records;
      spool_.read(room, records);
      for (auto& record : records) {
        outbox_.add({std::move(record.topic), std::move(record.payload), record.sequence});
      }
    }
  }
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
      log_publish_failed(rc);
    }
  }
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
}

void MqttPublisher::on_connected() {
  // A connection is printed once, should it ever be reported twice.
  if (connected_ || finishing_) return;
  connected_ = true;
  connected_flag_ = true;
  // Of a list, the line names the whole list, as the cluster is one broker to the hub.
  if (target_.servers.size() > 1) {
    std::string list;
    for (const auto& name : target_.servers) list += (list.empty() ? "" : ", ") + name;
    log_line(LogLevel::notice, LogArea::publisher, "Successful connection to one of %s",
             list.c_str());
  } else {
    log_publisher_connected(params_.server_address);
  }
  pump();
}

void MqttPublisher::on_connect_failed() {
  if (stopping_) return;
  connected_ = false;
  connected_flag_ = false;
  log_publisher_connection_failed();
  schedule_reconnect();
}

void MqttPublisher::on_lost(const std::optional<std::string>& cause) {
  connected_ = false;
  connected_flag_ = false;
  // What was in flight is not known to have arrived; it goes out again, first, but for an event
  // the broker refused again and again.
  if (auto refused = outbox_.interrupt_all()) set_aside(*refused);
  if (stopping_) {
    finish_stop();
    return;
  }
  log_publisher_connection_lost(cause ? cause->c_str() : "(null)");
  schedule_reconnect();
}

void MqttPublisher::on_acknowledged(int token) {
  std::uint64_t spool_sequence = 0;
  outbox_.settle(token, &spool_sequence);
  if (spool_sequence != 0) spool_.acknowledge(spool_sequence);
  outbox_depth_ = outbox_.in_flight() + outbox_.waiting();
  pump();
  if (stopping_ && holds_nothing_here()) finish_stop();
}

void MqttPublisher::on_failed(int token) {
  // Token 0 is "a write failed, token unknown": the loss of the connection
  // follows and brings everything in flight back.
  if (outbox_.interrupt(token)) pump();
}

void MqttPublisher::set_aside(const EventHandoff::Event& event) {
  ++set_aside_;
  log_line(LogLevel::warning, LogArea::publisher,
           "Event on %s set aside: the broker closed the connection right after it %d times; the "
           "events after it go on",
           log_safe(event.topic).c_str(), MqttOutbox::kMaxRefusals);
  // Nor is it sent again after a restart.
  if (event.spool_sequence != 0) spool_.acknowledge(event.spool_sequence);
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
      auto fresh = std::make_unique<AsioLink>(loop_);
      if (fresh->create(params_, target_, *this) == PublisherLink::kSuccess) {
        link_ = std::move(fresh);
        renew_link_ = false;
      }
    }
    const int rc = link_->connect();
    if (rc != PublisherLink::kSuccess) {
      log_connect_failed(rc);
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
  if (holds_nothing_here()) {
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

void MqttPublisher::schedule_sync() {
  if (!spool_.is_open() || sync_milliseconds_ <= 0) return;
  sync_timer_.expires_after(std::chrono::milliseconds(sync_milliseconds_));
  sync_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    spool_.sync();
    schedule_sync();
  });
}

bool MqttPublisher::holds_nothing_here() {
  return outbox_.empty() && queue_.size() == 0 && (!spool_.is_open() || spool_.stats().events == 0);
}

void MqttPublisher::release_handle() {
  stop_timer_.cancel();
  sync_timer_.cancel();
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
  // One line per event, at debug: nothing is posted for a line that would not print.
  if (!log_enabled(LogLevel::debug, LogArea::publisher)) return;
  post_to([token](MqttPublisher&) { log_publisher_delivery_confirmed(token); });
}

void MqttPublisher::link_acknowledged(int token) {
  post_to([token](MqttPublisher& self) { self.on_acknowledged(token); });
}

void MqttPublisher::link_failed(int token) {
  post_to([token](MqttPublisher& self) { self.on_failed(token); });
}

void MqttPublisher::link_disconnected(bool clean) {
  post_to([clean](MqttPublisher& self) {
    if (clean) log_publisher_disconnected();
    self.release_handle();
  });
}

}  // namespace veltrane
