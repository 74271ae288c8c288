// BrokerCore: sessions, subscriptions, routing, deadlines and batched flushing.
#include "broker/mqtt_broker_core.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "broker/mqtt_connection.h"
#include "broker/mqtt_stream_connection.h"
#include "broker/mqtt_tcp_connection.h"
#include "broker/sys_topics.h"
#include "common/log.h"
#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadScratchBytes = 64 * 1024;

// The bounds a session reports once each.
enum Bound : unsigned { kBoundTopic, kBoundSubscriptions };

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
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

bool hub_only_topic(std::string_view topic) {
  return topic == "rtmp" || topic.substr(0, 5) == "rtmp/";
}

bool broker_only_topic(std::string_view topic) {
  return !topic.empty() && topic[0] == '$';
}

BrokerCore::BrokerCore(asio::io_context& io, std::optional<Credentials> credentials,
                       const BrokerLimits& limits, std::optional<HubLogin> hub)
    : io_(io),
      credentials_(std::move(credentials)),
      hub_(std::move(hub)),
      connection_limiter_("MQTT", "mqtt", limits.connections),
      limits_(limits),
      queue_budget_{limits.max_queued_bytes_per_session, limits.max_queued_bytes_total, 0,
                    &stats_.counters.messages_dropped},
      retained_(limits.max_retained_messages, limits.max_retained_bytes),
      sweep_(io),
      read_scratch_(kReadScratchBytes),
      stats_(BrokerStats::Clock::now()),
      stats_timer_(io) {
  std::random_device random;
  client_id_salt_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  arm_sweep();
  arm_stats();
}

BrokerCore::~BrokerCore() {
  close_all();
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
  if (ec) return handover.own(native, protocol);  // the handover closes it
  adopt(ConnectionPtr(new MqttStreamConnection<MqttWebSocketStream>(std::move(socket),
                                                                    std::move(handover), *this)));
}

void BrokerCore::adopt(ConnectionPtr connection) {
  // Over the caps with the reserve full too: the connection is dropped here and its socket closes.
  ConnectionLimiter::Slot slot = connection_limiter_.admit(connection->peer_address());
  if (!slot) return;
  connection->take_slot(std::move(slot));
  MqttConnection* raw = connection.detach();  // the list's reference from here on
  raw->list_next = first_connection_;
  if (first_connection_) first_connection_->list_prev = raw;
  first_connection_ = raw;
  ++connection_count_;
  raw->start();
}

void BrokerCore::close_all() {
  sweep_.cancel();
  stats_timer_.cancel();
  // Closing unlinks (and may free) the connection, so step on before it closes.
  for (MqttConnection* c = first_connection_; c;) {
    MqttConnection* next = c->list_next;
    c->close(false);
    c = next;
  }
  flush_list_.clear();
}

namespace {

bool credentials_match(const Connect& connect, const Credentials& expected) {
  // Both comparisons always run, so the time taken does not tell which one failed.
  const bool user_ok =
      constant_time_equal(connect.user_name.value_or(std::string()), expected.user_name);
  const bool password_ok =
      constant_time_equal(connect.password.value_or(std::string()), expected.password);
  return connect.user_name.has_value() && connect.password.has_value() && user_ok && password_ok;
}

}  // namespace

LoginVerdict BrokerCore::check_login(const Connect& connect) const {
  if (hub_) {
    if (connect.user_name == hub_->credentials.user_name) {
      // The reserved name is the hub's alone, with or without -u.
      return credentials_match(connect, hub_->credentials) ? LoginVerdict::kHub
                                                           : LoginVerdict::kBadLogin;
    }
  }
  if (credentials_ && !credentials_match(connect, *credentials_)) return LoginVerdict::kBadLogin;
  return check_client_id(connect);
}

LoginVerdict BrokerCore::check_client_id(const Connect& connect) const {
  if (hub_ && !hub_->client_id.empty() && connect.client_id == hub_->client_id) {
    return LoginVerdict::kIdentifierTaken;
  }
  return LoginVerdict::kClient;
}

std::string BrokerCore::generate_client_id() {
  char text[32];
  std::snprintf(text, sizeof text, "auto-%016llx",
                static_cast<unsigned long long>(client_id_salt_ ^ ++client_id_counter_));
  return text;
}

MqttSession* BrokerCore::open_session(MqttConnection& connection, const Connect& connect,
                                      bool& session_present) {
  MqttSession* session = sessions_.find(connect.client_id);
  if (session && session->connection()) {
    // A new connection with the same client id takes over: the older one is closed.
    session->connection()->close(true);
    session = sessions_.find(connect.client_id);  // gone if it was not persistent
  }
  if (session && connect.clean_session) {
    discard(session);
    session = nullptr;
  }
  session_present = session != nullptr;
  if (!session) session = sessions_.create(connect.client_id, !connect.clean_session);
  session->attach(&connection);
  return session;
}

void BrokerCore::connection_closed(MqttConnection& connection, MqttSession* session,
                                   const MessagePtr& will) {
  if (session && session->connection() == &connection) {
    session->detach();
    if (!session->persistent()) discard(session);
  }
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
  const ConnectionPtr owner(&connection, false);  // the list's reference
}

void BrokerCore::discard(MqttSession* session) {
  for (const std::string& filter : session->filters()) subscriptions_.unsubscribe(filter, session);
  sessions_.erase(session->client_id());
}

bool BrokerCore::topic_within_limits(const std::string& client_id, std::string_view topic) {
  if (limits_.topic_within(topic)) return true;
  MqttSession* session = sessions_.find(client_id);
  if (!session || !session->limit_reported(kBoundTopic)) {
    log_line(
        "MQTT client %s: topic over %zu bytes or %zu levels "
        "(mqtt_max_topic_length, mqtt_max_topic_levels), connection closed",
        client_id.c_str(), limits_.max_topic_length, limits_.max_topic_levels);
  }
  return false;
}

void BrokerCore::route(const MessagePtr& message) {
  if (message->retain) {
    // Over the store's bounds a retained message is still forwarded, just not kept.
    if (retained_.store(message) == RetainedStore::Outcome::kOverLimit) {
      if (!retained_full_reported_) {
        log_line(
            "MQTT retained store full (%zu messages, %zu bytes: mqtt_max_retained_messages, "
            "mqtt_max_retained_bytes): retained messages are forwarded but not kept",
            limits_.max_retained_messages, limits_.max_retained_bytes);
        retained_full_reported_ = true;
      }
    } else if (retained_full_reported_ && message->payload.empty()) {
      retained_full_reported_ = false;  // room was made: a later overflow is reported again
    }
  }
  subscriptions_.match(message->topic, matches_);
  for (const Subscriber& match : matches_) {
    // Forwarded copies carry no retain flag: the subscription already existed.
    match.session->deliver(message, std::min(match.qos, message->qos), false, queue_budget_);
  }
}

std::vector<std::uint8_t> BrokerCore::subscribe(MqttSession& session, const Subscribe& packet) {
  std::vector<std::uint8_t> granted;
  granted.reserve(packet.filters.size());
  for (const auto& [filter, qos] : packet.filters) {
    if (!valid_topic_filter(filter)) {
      granted.push_back(kSubscriptionFailure);
      continue;
    }
    if (!limits_.topic_within(filter)) {
      if (!session.limit_reported(kBoundTopic)) {
        log_line(
            "MQTT client %s: topic filter over %zu bytes or %zu levels "
            "(mqtt_max_topic_length, mqtt_max_topic_levels), refused",
            session.client_id().c_str(), limits_.max_topic_length, limits_.max_topic_levels);
      }
      granted.push_back(kSubscriptionFailure);
      continue;
    }
    auto& filters = session.filters();
    if (filters.count(filter) == 0) {
      if (filters.size() >= limits_.max_subscriptions_per_client) {
        if (!session.limit_reported(kBoundSubscriptions)) {
          log_line(
              "MQTT client %s: more than %zu subscriptions "
              "(mqtt_max_subscriptions_per_client), refused",
              session.client_id().c_str(), limits_.max_subscriptions_per_client);
        }
        granted.push_back(kSubscriptionFailure);
        continue;
      }
      filters.insert(filter);
    }
    subscriptions_.subscribe(filter, &session, qos);
    granted.push_back(qos);
  }
  return granted;
}

void BrokerCore::send_retained(MqttSession& session, const Subscribe& packet,
                               const std::vector<std::uint8_t>& granted) {
  for (std::size_t i = 0; i < packet.filters.size(); ++i) {
    if (granted[i] == kSubscriptionFailure) continue;
    retained_.for_each_match(packet.filters[i].first, [&](const MessagePtr& message) {
      session.deliver(message, std::min(granted[i], message->qos), true, queue_budget_);
    });
  }
}

void BrokerCore::unsubscribe(MqttSession& session, const std::vector<std::string>& filters) {
  auto& held = session.filters();
  for (const std::string& filter : filters) {
    const auto found = held.find(filter);
    if (found == held.end()) continue;
    subscriptions_.unsubscribe(filter, &session);
    held.erase(found);
  }
}

void BrokerCore::request_flush(MqttConnection& connection) {
  if (connection.flush_requested) return;
  connection.flush_requested = true;
  flush_list_.emplace_back(&connection);
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(io_, [this] { flush_requested(); });
}

void BrokerCore::flush_requested() {
  flush_posted_ = false;
  std::vector<ConnectionPtr> batch;
  batch.swap(flush_list_);
  for (auto& connection : batch) {
    connection->flush_requested = false;
    connection->flush();
  }
  // Keep the list's memory for the next batch.
  batch.clear();
  if (flush_list_.empty()) flush_list_.swap(batch);
}

BrokerSnapshot BrokerCore::snapshot() const {
  BrokerSnapshot snapshot;
  snapshot.running = true;
  snapshot.clients.reserve(connection_count_);
  std::uint64_t subscriptions = 0;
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
  return snapshot;
}

bool BrokerCore::disconnect_client(const std::string& client_id) {
  MqttSession* session = sessions_.find(client_id);
  if (!session || !session->connection()) return false;
  session->connection()->close(true);
  return true;
}

void BrokerCore::publish_status() {
  const BrokerSnapshot now = snapshot();
  const BrokerRates minute = stats_.rates(BrokerStats::kHistorySeconds, BrokerStats::Clock::now());
  for (auto& [topic, payload] : sys_topic_messages(now.totals, minute)) {
    auto message = std::make_shared<Message>();
    message->topic = std::move(topic);
    message->payload = std::move(payload);
    message->retain = true;
    route(message);
  }
}

void BrokerCore::arm_stats() {
  stats_timer_.expires_after(kStatsPeriod);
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
    const auto now = MqttConnection::Clock::now();
    // A deadline closes (and may free) only the connection it checks: step on first.
    for (MqttConnection* c = first_connection_; c;) {
      MqttConnection* next = c->list_next;
      c->check_deadlines(now);
      c = next;
    }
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
  // The allocator keeps freed memory for reuse, and with large retained payloads or queues that
  // can be hundreds of megabytes: once a good part of it is freed, hand it back.
  const std::size_t held = retained_.bytes() + queue_budget_.used + outgoing_pool_.held_bytes();
  held_peak_ = std::max(held_peak_, held);
  if (held_peak_ - held < kTrimAfterBytes) return;
  if (now - last_trim_ < std::chrono::seconds(1)) return;
  last_trim_ = now;
  held_peak_ = held;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace mqtt

}  // namespace veltrane
