// BrokerCore: sessions, subscriptions, routing, deadlines and batched flushing.
#include "broker/mqtt_broker_core.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <sodium.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "broker/mqtt_connection.h"
#include "broker/mqtt_stream_connection.h"
#include "broker/mqtt_tcp_connection.h"
#include "broker/sys_topics.h"
#include "common/sodium_init.h"
#include "common/log.h"
#include "common/secret_text.h"
#include "common/text_util.h"
#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

namespace asio = boost::asio;

namespace {

// Size of read_scratch_, allocated once in the constructor.
constexpr std::size_t kReadScratchBytes = 64 * 1024;
// About what one session takes with its map node, for deciding when to hand memory back.
constexpr std::size_t kSessionOverhead = 256;

// The bounds a session reports once each.
enum Bound : unsigned { kBoundTopic, kBoundSubscriptions, kBoundSubscriptionBytes, kBoundRights };

// The same cost is added when a filter is taken and subtracted when it is dropped, so
// subscription_bytes_ returns exactly to its earlier value. For example, "a/b" costs 3 +
// kSubscriptionOverhead.
std::size_t subscription_cost(const std::string& filter) {
  return filter.size() + kSubscriptionOverhead;
}

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // The shorter text is padded with zero bytes and a length difference sets difference, so "ab"
  // and "ab\0" still compare unequal.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

}  // namespace

// For root "hub/ev", the topics "hub/ev" and "hub/ev/x" are reserved and "hub/evil" is not. An
// empty root reserves nothing.
bool hub_only_topic(std::string_view topic, std::string_view reserved_root) {
  if (reserved_root.empty() || !topic.starts_with(reserved_root)) return false;
  return topic.size() == reserved_root.size() || topic[reserved_root.size()] == '/';
}

bool broker_only_topic(std::string_view topic) {
  return !topic.empty() && topic[0] == '$';
}

// The in-flight window in queue_budget_ is clamped to between 1 and MqttSession::kMaxWindow, so a
// setting of 0 still allows one message in flight.
BrokerCore::BrokerCore(asio::io_context& io, std::optional<Credentials> credentials,
                       const BrokerLimits& limits, std::optional<HubLogin> hub)
    : io_(io),
      credentials_(std::move(credentials)),
      hub_(std::move(hub)),
      login_throttle_([] {
        // The login throttle counts time as seconds since the steady clock's epoch, so wall-clock
        // changes do not move its waits.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }),
      connection_limiter_("MQTT", LogArea::broker,
                          {"mqtt_max_connections", "mqtt_max_connections_per_address"},
                          limits.connections),
      limits_(limits),
      queue_budget_{limits.max_queued_bytes_per_session, limits.max_queued_bytes_total, 0,
                    &stats_.counters.messages_dropped,
                    std::clamp<std::size_t>(limits.max_inflight, 1, MqttSession::kMaxWindow)},
      session_limiter_("MQTT", LogArea::broker,
                       {"mqtt_max_sessions", "mqtt_max_sessions_per_address"},
                       {limits.max_sessions, limits.max_sessions_per_address, 0}, "session"),
      retained_(limits.max_retained_messages, limits.max_retained_bytes),
      sweep_(io),
      read_scratch_(kReadScratchBytes),
      stats_(BrokerStats::Clock::now()),
      stats_timer_(io) {
  // Both timers re-arm themselves from now on; close_all cancels them.
  arm_sweep();
  arm_stats();
}

BrokerCore::~BrokerCore() {
  // close_all commits the store last, and only then is the store closed, so the closing
  // connections' records are written first.
  close_all();
  if (store_) store_->close();
}

bool BrokerCore::open_store(const BrokerStore::Options& options, std::string& error,
                            std::string& report) {
  // Opened into a local first: store_ is set only on success, so a failed open leaves the core
  // with no persistence.
  auto store = std::make_unique<BrokerStore>(io_);
  BrokerImage image;
  if (!store->open(options, image, error)) return false;
  store_ = std::move(store);
  // store_ is already set here, since restore hands it to each session and ends with
  // continue_after.
  restore(image);
  const BrokerStore::Recovery& found = store_->recovery();
  char line[320];
  std::snprintf(line, sizeof line,
                "%zu persistent sessions, %zu queued messages and %zu retained messages restored "
                "from %llu records in %llu files",
                image.sessions().size(), image.queued_count(), image.retained().size(),
                static_cast<unsigned long long>(found.records),
                static_cast<unsigned long long>(found.files));
  report = line;
  if (found.cut_bytes > 0) {
    std::snprintf(line, sizeof line,
                  "; %llu damaged or torn bytes cut (%llu stretches skipped), never replayed",
                  static_cast<unsigned long long>(found.cut_bytes),
                  static_cast<unsigned long long>(found.skipped));
    report += line;
  }
  return true;
}

void BrokerCore::restore(const BrokerImage& image) {
  // Put straight into retained_ rather than through route, so nothing is delivered and nothing is
  // journaled again.
  for (const auto& [topic, message] : image.retained()) retained_.store(message);
  // Absent sessions expire in the order their clients left; one connected when the last run
  // ended counts as having left now.
  const auto wall_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Stored times are wall-clock milliseconds, while session ageing runs on the steady clock. Both
  // "now" values are taken once so the conversion below is consistent.
  const auto steady_now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::int64_t, std::uint64_t>> order;
  for (const auto& [id, stored] : image.sessions()) {
    // left_ms 0 means the client was connected when the last run ended, so it counts as having
    // left now. A time later than now, from a wall clock set back, is clamped to now.
    order.emplace_back(stored.left_ms != 0 ? std::min(stored.left_ms, wall_now) : wall_now, id);
  }
  // Sorted by time left, then id, so sessions_.left is called oldest first and keeps the away
  // order that longest_away relies on.
  std::sort(order.begin(), order.end());
  for (const auto& [left_ms, id] : order) {
    const StoredSession& stored = image.sessions().at(id);
    // If two stored sessions share a client id, the one that left later replaces the other.
    if (MqttSession* older = sessions_.find(stored.client_id)) discard(older);
    MqttSession* session = sessions_.create(stored.client_id, true);
    for (const auto& [filter, qos] : stored.filters) {
      // The bytes are counted only when the filter is new to the session, matching subscribe.
      if (session->filters().insert(filter).second)
        subscription_bytes_ += subscription_cost(filter);
      subscriptions_.subscribe(filter, session, qos);
    }
    // Queued before the journal is set: these are already in the log.
    for (const auto& [message_id, qos] : stored.queue) {
      // A queue entry whose message the image cannot resolve is skipped.
      if (const MessagePtr message = image.message(message_id)) {
        session->deliver(message, qos, false, queue_budget_);
      }
    }
    session->keep_in(store_.get(), id);
    // Away since steady_now minus the time passed on the wall clock. A client that left 30 000 ms
    // before wall_now is away since steady_now − 30 s, so the time before the restart counts
    // toward expiry.
    sessions_.left(*session, steady_now - std::chrono::milliseconds(wall_now - left_ms));
  }
  store_->continue_after(image);
}

// Only connected clients count. drain polls this until it reaches 0 or stops falling.
std::size_t BrokerCore::undelivered() const {
  std::size_t n = 0;
  for (const MqttConnection* c = first_connection_; c; c = c->list_next) {
    if (!c->connected()) continue;
    n += c->unsettled();
  }
  return n;
}

void BrokerCore::accept(MqttSocket socket) {
  adopt(ConnectionPtr(new MqttTcpConnection(std::move(socket), *this)));
}

void BrokerCore::accept_tls(MqttSocket socket, asio::ssl::context& tls) {
  adopt(ConnectionPtr(new MqttStreamConnection<MqttTlsStream>(std::move(socket), tls, *this)));
}

void BrokerCore::accept_websocket(WebSocketHandover handover) {
  MqttSocket socket(io_.get_executor());
  const auto protocol = handover.protocol();
  const auto native = handover.release();
  boost::system::error_code ec;
  socket.assign(protocol, native, ec);
  // The native handle goes back to the handover, and the connection is never adopted.
  if (ec) return handover.own(native, protocol);  // the handover closes it
  adopt(ConnectionPtr(new MqttStreamConnection<MqttWebSocketStream>(std::move(socket),
                                                                    std::move(handover), *this)));
}

void BrokerCore::accept_hub_door(MqttSocket socket) {
  ConnectionPtr connection(new MqttTcpConnection(std::move(socket), *this));
  // Only loopback peers may use the hub door.
  if (!connection->peer_address().is_loopback()) return;  // dropped: its socket closes
  connection->enter_by_hub_door();
  // Only connections still waiting for CONNECT are kept. Past kHubDoorWaiting of them the oldest
  // is closed, so local clients that never send CONNECT cannot fill the door. The door takes no
  // slot from connection_limiter_.
  std::erase_if(hub_door_waiting_, [](const ConnectionPtr& c) { return !c->awaiting_connect(); });
  if (hub_door_waiting_.size() >= kHubDoorWaiting) {
    const ConnectionPtr oldest = hub_door_waiting_.front();
    hub_door_waiting_.erase(hub_door_waiting_.begin());
    oldest->close(false);
  }
  hub_door_waiting_.push_back(connection);
  link_and_start(std::move(connection));
}

void BrokerCore::adopt(ConnectionPtr connection) {
  // Over the caps with the reserve full too: the connection is dropped here and its socket closes.
  ConnectionLimiter::Slot slot = connection_limiter_.admit(connection->peer_address());
  // No slot: the ConnectionPtr goes out of scope, which drops the connection.
  if (!slot) return;
  connection->take_slot(std::move(slot));
  link_and_start(std::move(connection));
}

void BrokerCore::link_and_start(ConnectionPtr connection) {
  // The list holds its reference as a raw pointer, inserted at the head. connection_closed takes
  // it back into a ConnectionPtr to release it.
  MqttConnection* raw = connection.detach();  // the list's reference from here on
  raw->list_next = first_connection_;
  if (first_connection_) first_connection_->list_prev = raw;
  first_connection_ = raw;
  ++connection_count_;
  raw->start();
}

void BrokerCore::close_all() {
  // The timers are cancelled first, so no sweep or sample runs over a list that is being closed.
  sweep_.cancel();
  stats_timer_.cancel();
  // Closing unlinks (and may free) the connection, so step on before it closes.
  for (MqttConnection* c = first_connection_; c;) {
    MqttConnection* next = c->list_next;
    c->close(false);
    c = next;
  }
  // Both lists hold ConnectionPtr references, so clearing them lets the closed connections be
  // freed.
  flush_list_.clear();
  hub_door_waiting_.clear();
  if (store_) store_->commit();
}

namespace {

// A missing name or password is compared as empty, so the time taken is the same. Absence still
// fails, even when the expected text is empty.
bool credentials_match(const Connect& connect, const Credentials& expected) {
  // Both comparisons always run, so the time taken does not tell which one failed.
  const bool user_ok =
      constant_time_equal(connect.user_name.value_or(std::string()), expected.user_name);
  const bool password_ok =
      constant_time_equal(connect.password.value_or(std::string()), expected.password);
  return connect.user_name.has_value() && connect.password.has_value() && user_ok && password_ok;
}

}  // namespace

// The checks run in a fixed order: the hub's name, then -u's name, then the store, then anonymous.
// A client using the hub's name with a wrong password gets kBadLogin and never reaches the store
// lookup.
LoginVerdict BrokerCore::check_login(const Connect& connect,
                                     std::shared_ptr<const StoredLogin>* login) const {
  if (hub_) {
    if (connect.user_name == hub_->credentials.user_name) {
      // The reserved name is the hub's alone, with or without -u.
      return credentials_match(connect, hub_->credentials) ? LoginVerdict::kHub
                                                           : LoginVerdict::kBadLogin;
    }
  }
  // -u's user name is -u's, whatever the store holds.
  if (credentials_ && connect.user_name == credentials_->user_name) {
    return credentials_match(connect, *credentials_) ? check_client_id(connect)
                                                     : LoginVerdict::kBadLogin;
  }
  // A name not in the store falls through to the anonymous rule, so an unknown name is treated
  // like no name.
  if (connect.user_name) {
    const auto found = logins_->find(*connect.user_name);
    if (found != logins_->end()) {
      // A stored login without a password in CONNECT is a bad login.
      if (!connect.password || !digest_matches(found->second->digest, *connect.password)) {
        return LoginVerdict::kBadLogin;
      }
      // login is filled only for a store login; -u, hub and anonymous clients leave it untouched.
      if (login) *login = found->second;
      return check_client_id(connect);
    }
  }
  if (!anonymous_allowed()) return LoginVerdict::kBadLogin;
  return check_client_id(connect);
}

LoginVerdict BrokerCore::check_client_id(const Connect& connect,
                                         const std::string* login_user) const {
  // Once the hub has connected, its client id is refused to every other client.
  if (hub_ && !hub_->client_id.empty() && connect.client_id == hub_->client_id) {
    return LoginVerdict::kIdentifierTaken;
  }
  if (login_user) {
    const MqttSession* held = sessions_.find(connect.client_id);
    // A client id held by a session of another login, or of no login, is refused to this login.
    if (held && (!held->login_owner() || *held->login_owner() != *login_user)) {
      return LoginVerdict::kIdentifierHeld;
    }
  }
  return LoginVerdict::kClient;
}

double BrokerCore::login_delay(const std::string& address, const Connect& connect,
                               LoginVerdict verdict) {
  // The hub's publisher is never held back.
  if (verdict == LoginVerdict::kHub) return 0;
  // Only an address is ever held back, as for the HTTP login: a name is never locked, so its
  // owner gets in from an address that is not itself held back (see LoginThrottle).
  const double address_wait = login_throttle_.wait_seconds(address);
  if (address_wait > 0) return address_wait;
  const std::string& user = connect.user_name ? *connect.user_name : std::string();
  if (verdict != LoginVerdict::kBadLogin) {
    // While anyone gets in nothing is guessed (only the hub's own name has a password): nothing
    // to clear.
    if (!anonymous_allowed()) login_throttle_.record_success(address, user);
    return 0;
  }
  // A true return only adds this warning line. The function returns no wait for this failure
  // itself.
  if (login_throttle_.record_failure(address, user)) {
    log_line(LogLevel::warning, LogArea::broker,
             "MQTT: failed logins from %s: further attempts are slowed down",
             log_safe(address).c_str());
  }
  return 0;
}

// 16 random bytes in hex give 32 characters, so the id has 37 characters with "auto-".
std::string BrokerCore::generate_client_id() {
  unsigned char bytes[16];
  if (sodium_ready()) {
    randombytes_buf(bytes, sizeof bytes);
  } else {
    std::random_device random;  // libsodium could not start: the system's source directly
    // Only the low byte of each random value is kept.
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  }
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string("auto-") + hex;
}

void BrokerCore::hub_connected(const std::string& client_id) {
  // Records the id the hub connected with, so check_client_id reserves it from then on.
  if (hub_) hub_->client_id = client_id;
}

MqttSession* BrokerCore::open_session(MqttConnection& connection, const Connect& connect,
                                      const std::string* login_user, bool hub,
                                      bool& session_present) {
  MqttSession* session = sessions_.find(connect.client_id);
  if (session && session->connection()) {
    // A new connection with the same client id takes over: the older one is closed.
    session->connection()->close(true);
    // close(true) runs connection_closed, which discards a session that is not persistent, so it
    // is looked up again.
    session = sessions_.find(connect.client_id);  // gone if it was not persistent
  }
  // A clean session throws away what a persistent one held.
  if (session && connect.clean_session) {
    discard(session);
    session = nullptr;
  }
  // True only when an earlier session is resumed.
  session_present = session != nullptr;
  if (!session) {
    ConnectionLimiter::Slot slot;
    // The hub's session takes no slot, so the session caps never keep it out.
    if (!hub) {
      slot = session_limiter_.admit(connection.peer_address());
      if (!slot) return nullptr;
    }
    session = sessions_.create(connect.client_id, !connect.clean_session);
    session->take_slot(std::move(slot));
    // Journaled only with a store and only for a persistent session.
    if (store_ && !connect.clean_session) {
      session->keep_in(store_.get(), store_->session_begun(connect.client_id));
    }
  }
  // The counterpart of sessions_.left: the session is marked as back.
  sessions_.returned(*session);
  session->set_login_owner(login_user);
  session->attach(&connection);
  return session;
}

void BrokerCore::connection_closed(MqttConnection& connection, MqttSession* session,
                                   const MessagePtr& will) {
  // A connection that was taken over no longer owns the session, so closing it leaves the new
  // owner's session untouched.
  if (session && session->connection() == &connection) {
    session->detach();
    if (!session->persistent()) {
      discard(session);
    } else {
      sessions_.left(*session, std::chrono::steady_clock::now());
      if (store_ && session->stored_id() != 0) store_->session_left(session->stored_id());
    }
  }
  // The will is counted as received and routed like a published message, after the session is
  // settled.
  if (will) {
    ++stats_.counters.messages_received;
    route(will);
  }
  // Unlink last: dropping the list's reference may free the connection.
  if (connection.list_prev) connection.list_prev->list_next = connection.list_next;
  if (connection.list_next) connection.list_next->list_prev = connection.list_prev;
  if (first_connection_ == &connection) first_connection_ = connection.list_next;
  connection.list_prev = connection.list_next = nullptr;
  --connection_count_;
  // Adopts the list's reference without adding one. Leaving the scope may free the connection, so
  // nothing may follow this line.
  const ConnectionPtr owner(&connection, false);  // the list's reference
}

void BrokerCore::discard(MqttSession* session) {
  // The journal entry goes first. The subscriptions and grant follow, and erase last, because it
  // frees the session.
  if (store_ && session->stored_id() != 0) store_->session_gone(session->stored_id());
  if (session->filter_count() > 0) {
    for (const std::string& filter : session->filters()) {
      subscriptions_.unsubscribe(filter, session);
      subscription_bytes_ -= subscription_cost(filter);
    }
  }
  session_grants_.erase(session->client_id());
  sessions_.erase(session->client_id());
}

void BrokerCore::drop_session_of_other_grant(const std::string& client_id,
                                             const std::string& grant) {
  const auto recorded = session_grants_.find(client_id);
  // A missing record counts as the empty grant. A session recorded under "7\n3" whose login is now
  // at revision 4 ("7\n4") is closed and discarded, so it is not resumed under changed rights.
  if ((recorded == session_grants_.end() ? std::string() : recorded->second) == grant) return;
  MqttSession* session = sessions_.find(client_id);
  if (session && session->connection()) {
    session->connection()->close(true);  // taken over, as open_session would
    session = sessions_.find(client_id);
  }
  if (session) discard(session);
}

void BrokerCore::record_session_grant(const std::string& client_id, const std::string& grant) {
  const MqttSession* session = sessions_.find(client_id);
  // Only persistent sessions under a login get a grant. Any other case removes the record, so it
  // reads as empty.
  if (grant.empty() || !session || !session->persistent()) {
    session_grants_.erase(client_id);
  } else {
    session_grants_[client_id] = grant;
  }
}

void BrokerCore::replace_logins(LoginTablePtr logins, bool quiet) {
  // A null table becomes an empty one, so logins_ is never null.
  if (!logins) logins = std::make_shared<const LoginTable>();
  logins_ = std::move(logins);
  const bool anonymous = anonymous_allowed();
  const bool unrestricted = credentials_.has_value() || anonymous;
  std::size_t closed = 0;
  // Closing unlinks (and may free) the connection, so step on first.
  for (MqttConnection* c = first_connection_; c;) {
    MqttConnection* next = c->list_next;
    // Each connection is checked against the new table. Those whose rights no longer hold are
    // closed as lost connections.
    if (!c->rights_hold(*logins_, unrestricted)) {
      ++closed;
      c->close(true);
    }
    c = next;
  }
  if (quiet) return;
  log_line(LogLevel::notice, LogArea::broker,
           "MQTT logins: %zu in the store, anonymous clients %s; %zu clients disconnected",
           logins_->size(), anonymous ? "accepted" : "refused", closed);
}

void BrokerCore::expire_sessions(std::chrono::steady_clock::time_point now) {
  // A value of 0 or less turns expiry off.
  if (limits_.session_expiry_seconds <= 0) return;
  const auto cutoff = now - std::chrono::seconds(limits_.session_expiry_seconds);
  std::size_t expired = 0;
  while (MqttSession* oldest = sessions_.longest_away()) {
    // Sessions come oldest first, so the first one still inside the cutoff ends the loop.
    if (SessionStore::away_since(*oldest) > cutoff) break;
    discard(oldest);
    ++expired;
  }
  if (expired > 0) {
    log_line(
        LogLevel::notice, LogArea::broker,
        "MQTT: %zu persistent sessions away for over %lld s removed (mqtt_session_expiry_seconds)",
        expired, static_cast<long long>(limits_.session_expiry_seconds));
  }
}

bool BrokerCore::topic_within_limits(const std::string& client_id, std::string_view topic) {
  if (limits_.topic_within(topic)) return true;
  MqttSession* session = sessions_.find(client_id);
  // A session logs this bound once. A client with no session logs on every call.
  if (!session || !session->limit_reported(kBoundTopic)) {
    log_line(LogLevel::warning, LogArea::broker,
             "MQTT client %s: topic over %zu bytes or %zu levels "
             "(mqtt_max_topic_length, mqtt_max_topic_levels), connection closed",
             log_safe(client_id).c_str(), limits_.max_topic_length, limits_.max_topic_levels);
  }
  return false;
}

void BrokerCore::route(const MessagePtr& message) {
  if (message->retain) {
    // Over the store's bounds a retained message is still forwarded, just not kept.
    const RetainedStore::Outcome outcome = retained_.store(message);
    // '$' topics are not journaled.
    if (store_ && !broker_only_topic(message->topic)) {
      if (outcome == RetainedStore::Outcome::kOverLimit) {
        // The topic is journaled as cleared, so a restart does not bring back the older value.
        Message cleared;  // the topic's earlier message is gone
        cleared.topic = message->topic;
        store_->retained(cleared);
      } else {
        store_->retained(*message);
      }
    }
    if (outcome == RetainedStore::Outcome::kOverLimit) {
      if (!retained_full_reported_) {
        log_line(LogLevel::warning, LogArea::broker,
                 "MQTT retained store full (%zu messages, %zu bytes: mqtt_max_retained_messages, "
                 "mqtt_max_retained_bytes): retained messages are forwarded but not kept",
                 limits_.max_retained_messages, limits_.max_retained_bytes);
        retained_full_reported_ = true;
      }
    } else if (retained_full_reported_ && message->payload.empty()) {
      retained_full_reported_ = false;  // room was made: a later overflow is reported again
    }
  }
  // matches_ is a member reused by every call, so its memory is kept.
  subscriptions_.match(message->topic, matches_);
  // Delivered at the lower of the two QoS levels: a QoS 1 subscription gets a QoS 2 message at QoS
  // 1.
  for (const Subscriber& match : matches_) {
    // Forwarded copies carry no retain flag: the subscription already existed.
    match.session->deliver(message, std::min(match.qos, message->qos), false, queue_budget_);
  }
}

// One code per filter, in packet order. The checks come in this order: syntax, rights, size, then
// the budgets, which only a new filter must pass. A filter already held skips the budgets and is
// subscribed again with its new QoS.
std::vector<std::uint8_t> BrokerCore::subscribe(MqttSession& session, const Subscribe& packet,
                                                const TopicRights* rights) {
  std::vector<std::uint8_t> granted;
  granted.reserve(packet.filters.size());
  for (const auto& [filter, qos] : packet.filters) {
    if (!valid_topic_filter(filter)) {
      granted.push_back(kSubscriptionFailure);
      continue;
    }
    // No rights means an unrestricted client.
    if (rights && !rights->may_subscribe(filter)) {
      if (!session.limit_reported(kBoundRights)) {
        log_line(LogLevel::notice, LogArea::broker,
                 "MQTT client %s may not subscribe to %s: refused",
                 log_safe(session.client_id()).c_str(), log_safe(filter).c_str());
      }
      granted.push_back(kSubscriptionFailure);
      continue;
    }
    if (!limits_.topic_within(filter)) {
      if (!session.limit_reported(kBoundTopic)) {
        log_line(LogLevel::warning, LogArea::broker,
                 "MQTT client %s: topic filter over %zu bytes or %zu levels "
                 "(mqtt_max_topic_length, mqtt_max_topic_levels), refused",
                 log_safe(session.client_id()).c_str(), limits_.max_topic_length,
                 limits_.max_topic_levels);
      }
      granted.push_back(kSubscriptionFailure);
      continue;
    }
    auto& filters = session.filters();
    if (filters.count(filter) == 0) {
      // The budget spans every session together; the per-client count comes next.
      if (subscription_bytes_ + subscription_cost(filter) > limits_.max_subscription_bytes_total) {
        if (!session.limit_reported(kBoundSubscriptionBytes)) {
          log_line(
              LogLevel::warning, LogArea::broker,
              "MQTT client %s: the subscriptions of all sessions hold %zu bytes, the most allowed "
              "(mqtt_max_subscription_bytes_total), refused",
              log_safe(session.client_id()).c_str(), subscription_bytes_);
        }
        granted.push_back(kSubscriptionFailure);
        continue;
      }
      if (filters.size() >= limits_.max_subscriptions_per_client) {
        if (!session.limit_reported(kBoundSubscriptions)) {
          log_line(LogLevel::warning, LogArea::broker,
                   "MQTT client %s: more than %zu subscriptions "
                   "(mqtt_max_subscriptions_per_client), refused",
                   log_safe(session.client_id()).c_str(), limits_.max_subscriptions_per_client);
        }
        granted.push_back(kSubscriptionFailure);
        continue;
      }
      filters.insert(filter);
      subscription_bytes_ += subscription_cost(filter);
    }
    subscriptions_.subscribe(filter, &session, qos);
    if (store_ && session.stored_id() != 0) store_->subscribed(session.stored_id(), filter, qos);
    granted.push_back(qos);
  }
  return granted;
}

// granted must be subscribe's result for this packet, index for index. A failed filter sends
// nothing.
void BrokerCore::send_retained(MqttSession& session, const Subscribe& packet,
                               const std::vector<std::uint8_t>& granted) {
  for (std::size_t i = 0; i < packet.filters.size(); ++i) {
    if (granted[i] == kSubscriptionFailure) continue;
    retained_.for_each_match(packet.filters[i].first, [&](const MessagePtr& message) {
      // Sent with the retain flag set, at the lower of the granted and stored QoS.
      session.deliver(message, std::min(granted[i], message->qos), true, queue_budget_);
    });
  }
}

void BrokerCore::unsubscribe(MqttSession& session, const std::vector<std::string>& filters) {
  auto& held = session.filters();
  for (const std::string& filter : filters) {
    const auto found = held.find(filter);
    // Filters not held are skipped without error.
    if (found == held.end()) continue;
    subscriptions_.unsubscribe(filter, &session);
    subscription_bytes_ -= subscription_cost(filter);
    held.erase(found);
    if (store_ && session.stored_id() != 0) store_->unsubscribed(session.stored_id(), filter);
  }
}

void BrokerCore::request_flush(MqttConnection& connection) {
  // Each connection joins the list at most once per batch, and only one flush is posted however
  // many connections ask.
  if (connection.flush_requested) return;
  connection.flush_requested = true;
  flush_list_.emplace_back(&connection);
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(io_, [this] { flush_requested(); });
}

void BrokerCore::flush_requested() {
  flush_posted_ = false;
  // What this turn changed is written before any acknowledgement of it leaves.
  if (store_) store_->commit();
  std::vector<ConnectionPtr> batch;
  // Swapped out, so flushes requested while this batch runs go to a fresh list and a new post.
  batch.swap(flush_list_);
  for (auto& connection : batch) {
    connection->flush_requested = false;
    connection->flush();
  }
  // Keep the list's memory for the next batch.
  batch.clear();
  // If nothing new was queued, the emptied vector's capacity is reused.
  if (flush_list_.empty()) flush_list_.swap(batch);
}

BrokerSnapshot BrokerCore::snapshot() const {
  BrokerSnapshot snapshot;
  snapshot.running = true;
  snapshot.clients.reserve(connection_count_);
  std::uint64_t subscriptions = 0;
  // Only connected clients are listed, so the subscription total counts only theirs.
  for (const MqttConnection* c = first_connection_; c; c = c->list_next) {
    if (!c->connected()) continue;
    c->describe(snapshot.clients.emplace_back());
  }
  for (const BrokerClientView& client : snapshot.clients) subscriptions += client.subscriptions;
  BrokerTotals& totals = snapshot.totals;
  stats_.fill(totals, BrokerStats::Clock::now());
  totals.clients_connected = snapshot.clients.size();
  totals.sessions = sessions_.size();
  // Absent persistent sessions keep their subscriptions; only connected ones are counted here.
  totals.subscriptions = subscriptions;
  totals.retained_messages = retained_.size();
  if (store_) {
    const BrokerStore::Stats stored = store_->stats();
    totals.persistence = true;
    totals.persistence_bytes = stored.bytes;
    totals.persistence_compactions = stored.compactions;
    totals.persistence_last_compaction = stored.last_compaction_unix;
    totals.persistence_last_compaction_seconds = stored.last_compaction_seconds;
    totals.persistence_write_failures = stored.write_failures;
  }
  return snapshot;
}

BrokerTotals BrokerCore::totals() const {
  BrokerTotals totals;
  stats_.fill(totals, BrokerStats::Clock::now());
  // Unlike snapshot, this counts every linked connection, including those that have not finished
  // CONNECT.
  totals.clients_connected = connection_count_;
  totals.sessions = sessions_.size();
  totals.retained_messages = retained_.size();
  return totals;
}

std::optional<BrokerClientView> BrokerCore::client_view(const std::string& client_id) const {
  const MqttSession* session = sessions_.find(client_id);
  if (!session || !session->connection() || !session->connection()->connected()) {
    return std::nullopt;
  }
  BrokerClientView view;
  session->connection()->describe(view);
  // Sorted and cut to kMaxFiltersShown, so the view is bounded however many filters a client
  // holds.
  if (const auto* filters = session->filter_set()) {
    view.filters.assign(filters->begin(), filters->end());
    std::sort(view.filters.begin(), view.filters.end());
    if (view.filters.size() > BrokerClientView::kMaxFiltersShown) {
      view.filters.resize(BrokerClientView::kMaxFiltersShown);
    }
  }
  return view;
}

bool BrokerCore::disconnect_client(const std::string& client_id) {
  MqttSession* session = sessions_.find(client_id);
  if (!session || !session->connection()) return false;
  // close(true) treats it as a lost connection.
  session->connection()->close(true);
  return true;
}

void BrokerCore::login_session_ended(std::uint64_t login_session) {
  // Logins end rarely and one look at every connection is cheap beside the HTTP request that
  // ended it; closing unlinks the connection, so step on first.
  for (MqttConnection* c = first_connection_; c;) {
    MqttConnection* next = c->list_next;
    // Only clients admitted by that login session alone are closed.
    if (c->admitted_only_by(login_session)) c->close(false);
    c = next;
  }
}

void BrokerCore::publish_status() {
  const BrokerSnapshot now = snapshot();
  const BrokerRates minute = stats_.rates(BrokerStats::kHistorySeconds, BrokerStats::Clock::now());
  for (auto& [topic, payload] : sys_topic_messages(now.totals, minute)) {
    auto message = std::make_shared<Message>();
    message->topic = std::move(topic);
    message->payload = std::move(payload);
    // Retained, so a new subscriber gets the latest values at once. Being '$' topics, they are not
    // journaled.
    message->retain = true;
    route(message);
  }
}

void BrokerCore::arm_stats() {
  stats_timer_.expires_after(kStatsPeriod);
  // Cancelled by close_all; a non-zero ec ends the chain.
  stats_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    stats_.sample(BrokerStats::Clock::now());
    arm_stats();
  });
}

void BrokerCore::arm_sweep() {
  sweep_.expires_after(kSweepPeriod);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    // Each connection's deadlines run first, then session expiry, then the memory trim, then the
    // next sweep is armed.
    const auto now = MqttConnection::Clock::now();
    // A deadline closes (and may free) only the connection it checks: step on first.
    for (MqttConnection* c = first_connection_; c;) {
      MqttConnection* next = c->list_next;
      c->check_deadlines(now);
      c = next;
    }
    expire_sessions(now);
    trim_memory_if_freed();
    arm_sweep();
  });
}

void BrokerCore::trim_memory_if_freed() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_pool_release_ >= kPoolReleasePeriod) {
    last_pool_release_ = now;
    outgoing_pool_.release_idle();
  }
  // The allocator keeps freed memory for reuse, and with large retained payloads, queues or
  // subscriptions that can be hundreds of megabytes: once a good part of it is freed, hand it
  // back.
  const std::size_t held = retained_.bytes() + queue_budget_.used + subscription_bytes_ +
                           sessions_.size() * kSessionOverhead + outgoing_pool_.held_bytes();
  held_peak_ = std::max(held_peak_, held);
  // Trims only once at least kTrimAfterBytes has been freed since the peak, and at most once a
  // second. A peak of 300 MB and 100 MB now frees 200 MB; if that reaches the threshold it trims,
  // and 100 MB becomes the new peak.
  if (held_peak_ - held < kTrimAfterBytes) return;
  if (now - last_trim_ < std::chrono::seconds(1)) return;
  last_trim_ = now;
  held_peak_ = held;
#if defined(__GLIBC__)
  // malloc_trim exists only on glibc; elsewhere the check above changes nothing.
  malloc_trim(0);
#endif
}

}  // namespace mqtt

}  // namespace veltrane
