// HubViewExchange: the hub's second connection to the external MQTT cluster, which carries the
// hubs' views of the fleet (streams/hub_view.h) between the hubs of one fleet. It publishes this
// hub's newest view at QoS 0 on its own topic and subscribes to every hub's topic; what arrives
// goes to the owner's receiver. Nothing is spooled, retained or sent again: each view replaces
// the last, and a view that cannot be sent now is simply superseded by the next one.
//
// Its own thread ("hub views") runs one Asio io_context with the AsioLink (clean session, its own
// client id, so the events' persistent session is never touched) and the 3 s reconnect pause.
// The owner's receiver runs on that thread too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "publisher/mqtt_connect_params.h"
#include "publisher/publisher_link.h"
#include "publisher/publisher_target.h"

namespace veltrane {

class AsioLink;

// Owned by ClusterApp; start and stop on the owner's thread, publish from any thread.
class HubViewExchange final : private PublisherLink::Listener {
 public:
  static constexpr int kReconnectDelayMilliseconds = 3000;

  struct Options {
    std::string own_topic;              // where this hub's view goes
    std::string filter;                 // every hub's topic
    std::size_t max_message_bytes = 0;  // longer messages are skipped unread
    // On the exchange's thread: a message on filter (this hub's own excepted).
    std::function<void(std::string_view topic, std::string_view payload)> receive;
    // On the exchange's thread: a message of this many bytes was skipped.
    std::function<void(std::size_t bytes)> oversized;
  };

  HubViewExchange();
  ~HubViewExchange();  // stops
  HubViewExchange(const HubViewExchange&) = delete;
  HubViewExchange& operator=(const HubViewExchange&) = delete;

  // Connects with these parameters (clean session whatever target says) and starts the thread;
  // false after a printed line when the link cannot be made.
  bool start(const MqttConnectParams& params, PublisherTarget target, Options options);
  // Sends the view when connected; otherwise it is dropped (the next one supersedes it).
  void publish(std::string payload);
  void stop();

  bool connected() const { return connected_.load(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void reconnect_later();

  void link_connected() override;
  void link_connect_failed() override;
  void link_lost(std::optional<std::string> cause) override;
  void link_acknowledged(int) override {}
  void link_delivered(int) override {}
  void link_failed(int) override {}
  void link_disconnected(bool) override;
  void link_message(std::string_view topic, std::string_view payload) override;
  void link_oversized(std::size_t bytes) override;

  Options options_;
  PublisherTarget target_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> sent_{0};

  // The exchange's thread only, once started.
  std::unique_ptr<AsioLink> link_;
  bool stopping_ = false;
  bool was_connected_ = false;

  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer reconnect_timer_{loop_};
  boost::asio::steady_timer stop_timer_{loop_};
  std::thread thread_;
};

}  // namespace veltrane
