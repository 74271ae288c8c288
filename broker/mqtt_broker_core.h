// The broker's shared state on its thread: live connections, sessions, the subscription tree and
// the retained store, and the routing of every PUBLISH to the sessions that subscribed. Only the
// broker thread touches it, so nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/mqtt_codec.h"
#include "broker/broker_limits.h"
#include "broker/broker_stats.h"
#include "broker/broker_view.h"
#include "broker/mqtt_access.h"
#include "broker/mqtt_connection.h"
#include "common/login_throttle.h"
#include "common/websocket_handover.h"
#include "mqtt/mqtt_message.h"
#include "broker/broker_store.h"
#include "broker/mqtt_retained.h"
#include "broker/mqtt_session.h"
#include "broker/mqtt_subscriptions.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace veltrane {

namespace mqtt {

struct Credentials {
  std::string user_name;
  std::string password;
};

// The hub's own publisher: its login (a reserved user name and a secret made at every start),
// its client id, which no other login may take, and the topic root only it may publish on.
struct HubLogin {
  Credentials credentials;
  std::string client_id;
  std::string reserved_root;
};

// What a CONNECT's login and client id amount to.
enum class LoginVerdict : std::uint8_t {
  kClient,           // an ordinary client
  kHub,              // the hub's own publisher: it alone may publish on the event topics
  kBadLogin,         // CONNACK 4: wrong user name or password
  kIdentifierTaken,  // CONNACK 2: the hub's client id from another login
  kIdentifierHeld,   // CONNACK 2: a browser-admitted client asks for another login's session
};

// True for topics that only the hub's publisher may publish on: its reserved root and below
// ("rtmp", "rtmp/play/cam"; not "rtmpx"); nothing when the root is empty. Topics that start with
// '$' are the broker's own and no client publishes there.
bool hub_only_topic(std::string_view topic, std::string_view reserved_root);
bool broker_only_topic(std::string_view topic);

class BrokerCore {
 public:
  // How often connection deadlines (CONNECT wait, keep-alive) are checked.
  static constexpr std::chrono::milliseconds kSweepPeriod{250};
  // How often the counters are sampled for the rates.
  static constexpr std::chrono::seconds kStatsPeriod{1};

  // Held memory that must have fallen by this much since its peak before it is handed back to
  // the system, at most once a second.
  static constexpr std::size_t kTrimAfterBytes = 8 * 1024 * 1024;
  // Outgoing blocks that stayed free for this long are freed.
  static constexpr std::chrono::seconds kPoolReleasePeriod{1};

  BrokerCore(boost::asio::io_context& io, std::optional<Credentials> credentials,
             const BrokerLimits& limits = BrokerLimits(),
             std::optional<HubLogin> hub = std::nullopt);
  ~BrokerCore();
  BrokerCore(const BrokerCore&) = delete;
  BrokerCore& operator=(const BrokerCore&) = delete;

  // Takes a newly accepted client connection: plain TCP, TLS (the handshake with this context
  // comes first), or a WebSocket the web server handed over (its upgrade is answered first).
  void accept(MqttSocket socket);
  void accept_tls(MqttSocket socket, boost::asio::ssl::context& tls);
  void accept_websocket(WebSocketHandover handover);
  // Takes a connection from the hub's own door (see MqttConnection::enter_by_hub_door): from a
  // loopback address only, outside the caps. At most kHubDoorWaiting wait there for their
  // CONNECT; a newcomer beyond that closes the oldest, so no crowd can keep the hub out.
  void accept_hub_door(MqttSocket socket);
  static constexpr std::size_t kHubDoorWaiting = 8;
  // Closes every connection (without wills) and stops the sweep, for shutdown.
  void close_all();
  // Before anyone connects: keeps retained messages, persistent sessions and their queued QoS 1
  // and 2 messages in the log in this folder, and takes up again what it holds. False with a
  // reason when the folder cannot be used; report says what was restored.
  bool open_store(const BrokerStore::Options& options, std::string& error, std::string& report);
  // QoS 1 and 2 messages the connected clients have not acknowledged yet, and connections with
  // bytes not yet written: what a stop waits for.
  std::size_t undelivered() const;

  // The connected clients and the totals as they are now.
  BrokerSnapshot snapshot() const;
  // The counters and rates, the sessions and retained messages; no client list (clients_connected
  // counts the connections, also those still before CONNECT; subscriptions stays 0).
  BrokerTotals totals() const;
  // The connected client with this id, with its filters (sorted, at most
  // BrokerClientView::kMaxFiltersShown); nullopt when none of that id is connected.
  std::optional<BrokerClientView> client_view(const std::string& client_id) const;
  // Closes the connection of the connected client with this id, as a lost connection (its will
  // goes out, a persistent session stays); false when no such client is connected.
  bool disconnect_client(const std::string& client_id);
  // Closes the connections that this browser login session admitted without MQTT credentials.
  void login_session_ended(std::uint64_t login_session);
  // Publishes the $SYS/broker/ status messages, retained.
  void publish_status();
  // The MQTT logins from the store, replacing the ones before: each connected client is judged
  // again, and one whose login changed or went, or that came in anonymously while now a login
  // is set up, is disconnected (its will goes out if its rights from now on allow it).
  // Prints one line about it unless quiet (at start, before any client).
  void replace_logins(LoginTablePtr logins, bool quiet = false);
  // Anonymous clients are accepted: no -u and no login set up.
  bool anonymous_allowed() const { return !credentials_ && logins_->empty(); }

  // --- for MqttConnection ---
  // Whether CONNECT carries the required user name and password (the hub's reserved user name
  // only with its secret; -u's; a stored login's, which login is then set to; any while
  // anonymous_allowed), and whether its client id is free to it.
  LoginVerdict check_login(const Connect& connect,
                           std::shared_ptr<const StoredLogin>* login = nullptr) const;
  // The client id part of check_login alone. For a client a browser's login session admitted
  // (login_user, its user), also refuses the id of a session another login holds: such a
  // client may take over only a session of its own user's browser.
  LoginVerdict check_client_id(const Connect& connect,
                               const std::string* login_user = nullptr) const;
  // A client id for a CONNECT that gave none: 128 random bits, so that the next cannot be
  // guessed from one seen before.
  std::string generate_client_id();
  // The hub's own publisher connected with this client id (from -i, or one made above): no
  // other login may take it.
  void hub_connected(const std::string& client_id);
  // The login throttle (the HTTP login's rule, with its own tables): the seconds this CONNECT
  // from address must wait before it is refused with CONNACK 5, or 0 to answer it now. A
  // throttled address waits whatever it sends; a throttled user name waits only with a wrong
  // password, so that the right one from an address that is not itself throttled gets in.
  // Counts failures (one line per episode) and successes.
  double login_delay(const std::string& address, const Connect& connect, LoginVerdict verdict);
  // Finds or makes the session of an accepted CONNECT and attaches the connection to it; an
  // older connection with the same client id is closed first. login_user: the browser login's
  // user for a client that session admitted, else nullptr. nullptr when a new session would
  // cross the session bounds (mqtt_max_sessions, mqtt_max_sessions_per_address; never for the
  // hub's own publisher): the client is to be refused.
  MqttSession* open_session(MqttConnection& connection, const Connect& connect,
                            const std::string* login_user, bool hub, bool& session_present);
  // The connection has closed: detach its session (discarding it unless persistent), publish
  // the will if one is given, and forget the connection.
  void connection_closed(MqttConnection& connection, MqttSession* session, const MessagePtr& will);
  // Whether a topic name (of a PUBLISH or a will) keeps within the topic bounds; prints one line
  // per client the first time it does not.
  bool topic_within_limits(const std::string& client_id, std::string_view topic);
  // True when only the hub's publisher may publish on topic (hub_only_topic with its root).
  bool hub_only(std::string_view topic) const {
    return hub_ && hub_only_topic(topic, hub_->reserved_root);
  }
  // Routes a message to every matching subscription, and keeps it when it is retained.
  void route(const MessagePtr& message);
  // Before open_session: a persistent session granted under other rights (rights_grant) is
  // not resumed but removed, so that no subscription outlives the rights it was made under.
  void drop_session_of_other_grant(const std::string& client_id, const std::string& grant);
  // After open_session: what the session was granted under, kept while it persists.
  void record_session_grant(const std::string& client_id, const std::string& grant);
  // Records the filters of a SUBSCRIBE (those within rights, when given); the SUBACK codes.
  std::vector<std::uint8_t> subscribe(MqttSession& session, const Subscribe& packet,
                                      const TopicRights* rights = nullptr);
  // Sends the retained messages matching the filters that were granted.
  void send_retained(MqttSession& session, const Subscribe& packet,
                     const std::vector<std::uint8_t>& granted);
  void unsubscribe(MqttSession& session, const std::vector<std::string>& filters);
  // Asks for the connection's queued bytes to be written once the current work is done, so
  // that everything queued for it meanwhile goes out in one write.
  void request_flush(MqttConnection& connection);

  std::vector<char>& read_scratch() { return read_scratch_; }
  OutgoingPool& outgoing_pool() { return outgoing_pool_; }
  std::vector<boost::asio::const_buffer>& write_buffers() { return write_buffers_; }
  std::size_t connection_count() const { return connection_count_; }
  ConnectionLimiter& connection_limiter() { return connection_limiter_; }
  const RetainedStore& retained() const { return retained_; }
  BrokerStats& stats() { return stats_; }

 private:
  // Admits a new connection under the caps, links it into the list and starts it.
  void adopt(ConnectionPtr connection);
  void link_and_start(ConnectionPtr connection);
  void discard(MqttSession* session);
  void restore(const BrokerImage& image);
  // Removes the persistent sessions whose clients have been away longer than
  // mqtt_session_expiry_seconds.
  void expire_sessions(std::chrono::steady_clock::time_point now);
  void arm_sweep();
  void arm_stats();
  void flush_requested();
  void trim_memory_if_freed();

  boost::asio::io_context& io_;
  OutgoingPool outgoing_pool_;  // first in, last out: every connection's queue takes from it
  std::optional<Credentials> credentials_;
  std::optional<HubLogin> hub_;
  LoginTablePtr logins_ = std::make_shared<const LoginTable>();
  // The grant of each persistent session of a login client, by client id.
  std::unordered_map<std::string, std::string> session_grants_;
  LoginThrottle login_throttle_;
  ConnectionLimiter connection_limiter_;        // before anything that holds connections
  MqttConnection* first_connection_ = nullptr;  // the list of live connections
  std::size_t connection_count_ = 0;
  BrokerLimits limits_;
  QueueBudget queue_budget_;           // before the sessions, which give their bytes back to it
  ConnectionLimiter session_limiter_;  // before the sessions, which hold its slots
  SessionStore sessions_;
  std::size_t subscription_bytes_ = 0;  // counted against max_subscription_bytes_total
  SubscriptionTree subscriptions_;
  RetainedStore retained_;
  boost::asio::steady_timer sweep_;
  std::vector<ConnectionPtr> flush_list_;
  std::vector<ConnectionPtr> hub_door_waiting_;  // accepted at the door, oldest first
  bool flush_posted_ = false;
  std::vector<Subscriber> matches_;
  bool retained_full_reported_ = false;  // the "retained store full" line is printed
  std::size_t held_peak_ = 0;  // retained, queued and outgoing bytes, highest since last trim
  std::chrono::steady_clock::time_point last_trim_;
  std::chrono::steady_clock::time_point last_pool_release_;
  std::vector<char> read_scratch_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  BrokerStats stats_;
  boost::asio::steady_timer stats_timer_;
  std::unique_ptr<BrokerStore> store_;  // with mqtt_persistence only; the sessions name it
};

}  // namespace mqtt

}  // namespace veltrane
