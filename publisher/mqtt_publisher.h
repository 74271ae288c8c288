// MqttPublisher: the process's own MQTT client, which republishes stream events to the broker
// at QoS 1. It never subscribes.
//
// One publishing thread owns the client connection (PublisherLink, implemented by the own
// client AsioLink): after connect, only that thread calls it. It runs one Asio io_context; the
// link's reports (connected, connect failed, connection lost, publish acknowledged or failed,
// delivery complete, disconnected) only post a message to it, and the pause before a reconnect
// is a steady_timer on it.
//
// With a spool (open_spool), every event is written to it (EventSpool, a log on disk) before
// publish returns, waits there while the connection is down, and leaves it when the broker has
// acknowledged it; what a crash or a stop left in it goes out first after the next start.
// Without one, events wait in the publisher's own bounded queue (EventHandoff) in memory.
// Either way they go out through a window of at most kMaxInFlight unacknowledged messages
// (MqttOutbox), so a backlog reaches the broker at the pace of its acknowledgements. Whatever a
// lost connection interrupted goes out again, in order, after the reconnect: every event arrives at
// least once. disconnect first hands what was accepted to the broker (bounded by
// kStopFlushMilliseconds).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "publisher/event_handoff.h"
#include "publisher/event_spool.h"
#include "publisher/mqtt_connect_params.h"
#include "publisher/mqtt_outbox.h"
#include "publisher/publisher_link.h"

namespace veltrane {

// Owned by ClusterApp. connect and disconnect run on the owner's thread, publish on the web
// thread; everything else on the publishing thread, which alone touches the handle and the
// outbox.
class MqttPublisher final : private PublisherLink::Listener {
 public:
  static constexpr int kReconnectDelayMilliseconds = 3000;
  // Events waiting for the broker beyond this bound drop the oldest.
  static constexpr int kMaxBufferedEvents = 10000;
  // Messages handed to the client and not yet acknowledged by the broker, at most (the default
  // of publisher_window; set_window before connect chooses another).
  static constexpr std::size_t kMaxInFlight = 100;
  // How long disconnect waits for the broker to acknowledge what was accepted.
  static constexpr int kStopFlushMilliseconds = 5000;

  MqttPublisher();
  ~MqttPublisher();  // disconnects when the owner has not
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Before connect: keeps every event in a spool in this folder (see EventSpool), flushed to the
  // disk at most sync_milliseconds after it was written (0: before publish returns). False with
  // a reason when the folder cannot be used. What it holds from before goes out first.
  bool open_spool(const EventSpool::Options& options, int sync_milliseconds, std::string& error);
  // Before connect: at most this many messages unacknowledged at once (1 or more).
  void set_window(std::size_t window) { outbox_.set_window(window); }
  const EventSpool::Recovery* spool_recovery() const {
    return spool_.is_open() ? &spool_.recovery() : nullptr;
  }

  // Copies params, creates the handle, starts connecting and starts the publishing thread; 0
  // when the connect request was accepted (the connection follows later), -1 when a handle
  // already exists, else the client's code.
  int connect(const MqttConnectParams& params, const PublisherTarget& target = {});
  // Queues the message, also while the connection is down and before connect (it goes out once
  // connected); 0, or -1 after disconnect.
  int publish(const char* topic, const void* payload, int length);
  // Waits (bounded) until the broker has acknowledged every queued event while connected, then
  // disconnects, destroys the handle and ends the publishing thread. Prints no failure line.
  void disconnect();

  // The parameters of the last accepted connect.
  const MqttConnectParams& params() const { return params_; }
  // True while a connection to the broker is up.
  bool connected() const { return connected_flag_.load(); }
  // True when no event waits in the queue and none is unacknowledged (asked of the publishing
  // thread; true when that thread is not running).
  bool holds_nothing();

  // What the console shows; any thread.
  struct Stats {
    bool connected = false;
    std::size_t queued = 0;        // waiting in the publisher's queue
    std::size_t outbox = 0;        // in the window: sent or about to be, not yet acknowledged
    std::size_t dropped = 0;       // dropped by overflows of the queue
    std::uint64_t reconnects = 0;  // reconnections scheduled after a failed or lost connection
    std::uint64_t set_aside = 0;   // events the broker refused again and again (MqttOutbox)
    bool spooled = false;          // the events wait in a spool on disk
    EventSpool::Stats spool;       // when spooled
  };
  Stats stats();

 private:
  // The publishing thread's handlers of the client's reports.
  void on_connected();
  void on_connect_failed();
  void on_lost(const std::optional<std::string>& cause);
  void on_acknowledged(int token);
  void on_failed(int token);
  // Takes what the window has room for and hands it to the client.
  void pump();
  void schedule_reconnect();
  void schedule_sync();
  // Publishing thread: nothing waits and nothing is unacknowledged.
  bool holds_nothing_here();
  // The broker refused this event every time: count it, print its topic once, and renew the link
  // before the next connect, so that nothing of the last connection's is sent again.
  void set_aside(const EventHandoff::Event& event);
  void begin_stop();
  void finish_stop();
  void release_handle();

  // The link's reports (on the publishing thread): each posts to the
  // publishing thread.
  void link_connected() override;
  void link_connect_failed() override;
  void link_lost(std::optional<std::string> cause) override;
  void link_acknowledged(int token) override;
  void link_delivered(int token) override;
  void link_failed(int token) override;
  void link_disconnected(bool clean) override;
  template <typename Handler>
  void post_to(Handler handler);

  MqttConnectParams params_{};
  PublisherTarget target_;
  EventHandoff queue_{kMaxBufferedEvents};
  EventSpool spool_;
  int sync_milliseconds_ = 100;
  // A pump is on its way to the publishing thread for spooled events (set by publish).
  std::atomic<bool> pump_posted_{false};
  std::atomic<bool> connected_flag_{false};
  std::atomic<std::size_t> outbox_depth_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> set_aside_{0};

  // Publishing thread only, once connect has started it.
  std::unique_ptr<PublisherLink> link_;
  MqttOutbox outbox_{kMaxInFlight};
  bool connected_ = false;
  bool stopping_ = false;
  bool finishing_ = false;
  bool renew_link_ = false;  // set_aside asks for a new link before the next connect

  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer reconnect_timer_{loop_};
  boost::asio::steady_timer stop_timer_{loop_};
  boost::asio::steady_timer sync_timer_{loop_};
  std::thread thread_;
};

}  // namespace veltrane
