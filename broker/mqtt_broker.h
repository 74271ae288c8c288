// The embedded MQTT broker host: its own thread running its own Asio event loop. The listener is
// opened on the caller's thread, so a port that is taken fails start at once. The broker shares
// no memory with the web server or the publisher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/broker_view.h"
#include "broker/mqtt_access.h"
#include "common/websocket_handover.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

#include "common/hub_settings.h"

namespace veltrane {

namespace mqtt {
struct Credentials;
struct HubLogin;
class BrokerCore;
}  // namespace mqtt

class BrokerListener;

// Owned by ClusterApp: start and stop run on the main thread; everything inside runs on the
// broker thread. The two meet only through the loop's own thread-safe stop() and join, and
// through snapshot and disconnect_client, which post to the loop.
class MqttBroker final : public WebSocketSink {
 public:
  // Default of mqtt_sys_interval: seconds between two publications of $SYS/broker/.
  static constexpr int kDefaultSysIntervalSeconds = 10;
  // Stop waits at most this long for the connected clients to acknowledge what was sent or
  // queued for them, and gives up sooner when no acknowledgement came for kStopIdleMilliseconds.
  // What a persistent session still holds then stays in the broker's log for the next start.
  static constexpr int kStopDrainMilliseconds = 5000;
  static constexpr int kStopIdleMilliseconds = 1000;

  MqttBroker();
  ~MqttBroker();  // stops
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // When set before start, CONNECT is accepted only with exactly this user name and password.
  void require_credentials(std::string user_name, std::string password);
  // Before start: the hub's own publisher logs in with this user name and secret; only that
  // login may publish on reserved_root and below (the stream events' topics, from the
  // stream-event table), and no other login may connect with client_id. The user name is
  // reserved: with another password it is refused.
  void set_hub_login(std::string user_name, std::string secret, std::string client_id,
                     std::string reserved_root);
  // Before start: the broker's bounds, listeners and status interval, and the TLS listener's
  // certificate (the defaults otherwise).
  void use_settings(const BrokerSettings& settings, const TlsSettings& tls) {
    settings_ = settings;
    tls_ = tls;
  }

  // With the setting mqtt_tls_port, start also opens an MQTT-over-TLS listener on that port with
  // the certificate and key of tls_cert_file and tls_key_file ("MQTT over TLS started on ...");
  // files that cannot be used or a port that cannot be opened fail start with one line.
  // Opens the listener on 0.0.0.0:port on the calling thread ("MQTT mg_bind(0.0.0.0:<port>)
  // failed" and false when it cannot, at once), then starts the broker thread; true when it
  // runs. True at once when already running.
  bool start(std::uint16_t port);
  // The hub's own door: with a hub login set, start also opens a listener on 127.0.0.1 at a port
  // the system picks, which only this process knows (it is printed nowhere). Only the hub's own
  // login is accepted there, outside the connection caps, so that no crowd on the MQTT port can
  // keep the hub's publisher out. 0 when there is none.
  std::uint16_t hub_port() const { return hub_port_; }

  // Stops taking clients, waits for the connected ones to acknowledge what they were sent (see
  // kStopDrainMilliseconds), then ends the loop, closes every client, writes the log's last
  // records and joins the thread; harmless when never started.
  void stop();

  // From any thread: takes a snapshot of the connected clients and the totals on the broker
  // thread and calls done with it there (callers post the result on to their own loop). When
  // the broker does not run, done is called at once on the calling thread with an empty
  // snapshot (running false). A call must not overlap stop(): the web thread, which calls it,
  // is stopped before the broker.
  void snapshot(std::function<void(BrokerSnapshot)> done);
  // From any thread, like snapshot, but the counters and rates alone (no client list, no
  // subscription count): cheap enough for the history's samples. running false when the broker
  // does not run.
  void totals(std::function<void(bool running, BrokerTotals totals)> done);
  // From any thread: routes a message of the hub's own to the broker's subscribers, on a topic
  // that starts with '$' (which no client may publish on, so none can forge it); not retained.
  // Dropped when the broker does not run.
  void publish_own(std::string topic, std::string payload, std::uint8_t qos);
  // From any thread, like snapshot: closes the connection of the client with this id as a lost
  // connection (its will goes out; a persistent session stays) and calls done on the broker
  // thread with true, or with false when no client of that id is connected.
  void disconnect_client(std::string client_id, std::function<void(bool)> done);
  // From any thread, like snapshot: the connected client with this id and its filters
  // (BrokerCore::client_view); nullopt when none is connected or the broker does not run.
  void client(std::string client_id, std::function<void(std::optional<BrokerClientView>)> done);

  // From any thread, before or after start: the MQTT logins from the store from now on (see
  // BrokerCore::replace_logins). The running broker gets them as a posted message; the table is
  // never changed afterwards, so the two threads share it without a lock.
  void set_logins(mqtt::LoginTablePtr logins);

  // From the web thread: serves an MQTT-over-WebSocket connection on the broker thread; dropped
  // (and so closed) when the broker does not run.
  void take(WebSocketHandover handover) override;
  // From the web thread: closes the clients that login session admitted without credentials.
  void login_session_ended(std::uint64_t login_session) override;

 private:
  void run();
  void arm_status();
  void drain();

  std::uint16_t port_ = 0;
  std::uint16_t hub_port_ = 0;
  std::optional<BrokerSettings> settings_;
  TlsSettings tls_;
  std::unique_ptr<mqtt::Credentials> credentials_;
  std::unique_ptr<mqtt::HubLogin> hub_login_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<mqtt::BrokerCore> core_;
  std::shared_ptr<BrokerListener> listener_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;  // with mqtt_tls_port only
  std::shared_ptr<BrokerListener> tls_listener_;
  std::shared_ptr<BrokerListener> hub_door_;  // with a hub login only
  std::unique_ptr<boost::asio::steady_timer> status_timer_;
  std::chrono::seconds sys_interval_{kDefaultSysIntervalSeconds};
  std::atomic<bool> running_{false};
  std::mutex logins_mutex_;     // guards logins_ and, for set_logins, whether to post
  mqtt::LoginTablePtr logins_;  // the latest, for a start to come
  std::thread thread_;
};

}  // namespace veltrane
