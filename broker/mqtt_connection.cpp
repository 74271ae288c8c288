// MqttConnection: the protocol state machine for one client, over any transport.
#include "broker/mqtt_connection.h"
#include "common/log.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "broker/mqtt_broker_core.h"
#include "broker/mqtt_session.h"

namespace veltrane {

namespace mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

// Uses the error_code overload so that a client that has already gone yields a default endpoint
// instead of an exception.
tcp::endpoint peer_of(const MqttSocket& socket) {
  boost::system::error_code ignored;
  return socket.remote_endpoint(ignored);
}

// For IPv6 all 16 bytes and the scope id are kept. For IPv4 only the first four bytes are written,
// and the rest stay zero from the member initializer.
PackedEndpoint::PackedEndpoint(const tcp::endpoint& endpoint)
    : port_(endpoint.port()), v6_(endpoint.address().is_v6()) {
  if (v6_) {
    const asio::ip::address_v6 address = endpoint.address().to_v6();
    bytes_ = address.to_bytes();
    scope_id_ = static_cast<std::uint32_t>(address.scope_id());
  } else {
    const asio::ip::address_v4::bytes_type v4 = endpoint.address().to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes_.begin());
  }
}

// Rebuilds the endpoint by the family flag. For IPv4 only the first four bytes are read, so the
// zeroed tail never matters.
tcp::endpoint PackedEndpoint::endpoint() const {
  if (v6_) return {asio::ip::address_v6(bytes_, scope_id_), port_};
  asio::ip::address_v4::bytes_type v4;
  std::copy(bytes_.begin(), bytes_.begin() + 4, v4.begin());
  return {asio::ip::address_v4(v4), port_};
}

// last_activity_ starts at construction, so the CONNECT deadline in check_deadlines runs from the
// accept, not from the first bytes.
MqttConnection::MqttConnection(BrokerCore& core, const tcp::endpoint& peer)
    : core_(core), last_activity_(Clock::now()), peer_(peer) {}

MqttConnection::~MqttConnection() = default;

bool MqttConnection::take_input(std::string_view data) {
  // Counted before decoding, so bytes of a malformed or refused packet still show in the
  // statistics.
  core_.stats().counters.bytes_received += data.size();
  // Only a connected client's traffic counts against its keep-alive; the wait for CONNECT
  // runs from the accept.
  if (phase_ == Phase::kConnected) last_activity_ = Clock::now();
  return consume_input(data);
}

// Parses the new bytes in place when nothing is buffered, so the common case of whole packets
// costs no copy. Otherwise the bytes are appended to the buffered start of a packet and the whole
// buffer is parsed. offset counts the bytes handled so far.
bool MqttConnection::consume_input(std::string_view data) {
  // The start of an incomplete packet, kept from the last call; what handling the packets puts
  // into Extras leaves it where it is.
  std::string* const buffered = extras_ && !extras_->inbound.empty() ? &extras_->inbound : nullptr;
  if (buffered) buffered->append(data);
  const std::string_view input = buffered ? std::string_view(*buffered) : data;
  std::size_t offset = 0;
  // The loop stops as soon as handling a packet closes, refuses or throttles the connection. Bytes
  // after that packet are never handled.
  while (phase_ == Phase::kAwaitingConnect || phase_ == Phase::kConnected) {
    // A subscriber's acknowledgements are most of what a broker reads: they skip the decoder.
    if (phase_ == Phase::kConnected) {
      // The acknowledgements taken here are a fixed four bytes: the type byte, a remaining length
      // of 2 and the packet id. That is why offset moves by exactly 4.
      if (const std::optional<Ack> ack = decode_ack(input.substr(offset))) {
        handle_ack(*ack);
        offset += 4;
        continue;
      }
    }
    DecodeResult result = decode_next(input.substr(offset), kMaxPacketBytes, protocol_level_);
    // An incomplete packet ends the loop with offset at its first byte, so it can be kept below
    // for the next read.
    if (result.status == DecodeStatus::kIncomplete) break;
    if (result.status != DecodeStatus::kComplete) {
      close(true);  // malformed input ends this connection only
      return false;
    }
    handle(result.packet);
    offset += result.consumed;
  }
  // The transport stops reading. Whatever was left in the input is not kept.
  if (phase_ != Phase::kAwaitingConnect && phase_ != Phase::kConnected) return false;
  // Three cases follow. If everything was handled, the buffer and possibly Extras are freed. If a
  // buffer exists, its handled prefix is cut. If there was no buffer, the tail is copied into a
  // new one. Example: 10 bytes read with no buffer, a 4-byte PUBACK and then 6 bytes of a PUBLISH;
  // offset ends at 4 and those 6 bytes go to extras().inbound.
  if (offset == input.size()) {
    if (buffered) {
      // Swapping with an empty string releases the capacity, which clear() would keep.
      std::string().swap(*buffered);  // its memory too
      drop_unused_extras();
    }
  } else if (buffered) {
    buffered->erase(0, offset);
  } else {
    extras().inbound.assign(input.substr(offset));
  }
  // Reading resumes in all_written, once the transport has written the whole queue.
  if (out_.queued_bytes() > kMaxQueuedBytes) {
    reading_paused_ = true;  // a client that does not read its replies is not read from
    return false;
  }
  return true;
}

// Dispatches one decoded packet by its variant type. Before CONNECT is accepted, only CONNECT is
// handled.
void MqttConnection::handle(Packet& packet) {
  if (phase_ == Phase::kAwaitingConnect) {
    if (auto* connect = std::get_if<Connect>(&packet)) {
      handle_connect(*connect);
    } else {
      close(false);  // the first packet must be CONNECT
    }
    return;
  }
  if (auto* publish = std::get_if<Publish>(&packet)) return handle_publish(*publish);
  if (auto* ack = std::get_if<Ack>(&packet)) return handle_ack(*ack);
  if (auto* subscribe = std::get_if<Subscribe>(&packet)) {
    // The core grants one return code per filter; 0x80 is MQTT's failure code. The logging loop is
    // bounded by both sizes in case they differ.
    const std::vector<std::uint8_t> granted = core_.subscribe(*session_, *subscribe, rights());
    if (log_enabled(LogLevel::debug, LogArea::broker)) {
      for (std::size_t i = 0; i < subscribe->filters.size() && i < granted.size(); ++i) {
        const std::string outcome =
            granted[i] == 0x80 ? "refused" : "QoS " + std::to_string(granted[i]);
        log_line(LogLevel::debug, LogArea::broker, "MQTT client %s subscribed to %s: %s",
                 log_safe(session_->client_id()).c_str(),
                 log_safe(subscribe->filters[i].first).c_str(), outcome.c_str());
      }
    }
    // The SUBACK is queued before the retained messages, so the client receives it first.
    send_bytes(encode(Suback{subscribe->packet_id, granted}));
    core_.send_retained(*session_, *subscribe, granted);
    return;
  }
  if (auto* unsubscribe = std::get_if<Unsubscribe>(&packet)) {
    core_.unsubscribe(*session_, unsubscribe->filters);
    send_ack(PacketType::kUnsuback, unsubscribe->packet_id);
    return;
  }
  if (auto* bare = std::get_if<Bare>(&packet)) {
    if (bare->type == PacketType::kPingreq) return send_bytes(encode(Bare{PacketType::kPingresp}));
    // In MQTT a DISCONNECT discards the will, hence close(false).
    if (bare->type == PacketType::kDisconnect) return close(false);  // the will is discarded
  }
  close(true);  // a second CONNECT, or a packet only a server sends
}

void MqttConnection::handle_connect(Connect& connect) {
  // A known protocol name at an unsupported level gets CONNACK 1. Any other protocol is closed
  // without a reply.
  if (!connect.supported_protocol) {
    if (connect.protocol_name == "MQTT" || connect.protocol_name == "MQIsdp") {
      return refuse(kConnectBadProtocolLevel);
    }
    return close(false);
  }
  const bool level3 = connect.protocol_level == 3;
  // An empty id is accepted only from MQTT 3.1.1 with a clean session; the core then generates
  // one. MQTT 3.1 also limits ids to 23 characters.
  if (connect.client_id.empty()) {
    if (level3 || !connect.clean_session) return refuse(kConnectIdentifierRejected);
    connect.client_id = core_.generate_client_id();
  } else if (level3 && connect.client_id.size() > 23) {
    return refuse(kConnectIdentifierRejected);
  }
  // A browser admitted by its login session may leave out the MQTT login; it then only
  // subscribes. With a user name or password it logs in as any client.
  subscribe_only_ = session_login_ && !connect.user_name && !connect.password;
  std::shared_ptr<const StoredLogin> login;
  // A subscribe-only client is checked by its client id against the login session's user name. Any
  // other client goes through the full login check.
  const LoginVerdict verdict = subscribe_only_ ? core_.check_client_id(connect, &extras().user_name)
                                               : core_.check_login(connect, &login);
  // On the hub door, any verdict but kHub is refused, even a valid client login.
  if (hub_door_ && verdict != LoginVerdict::kHub) {
    log_line(LogLevel::warning, LogArea::broker,
             "MQTT client from %s used the hub's own door without the hub's login: refused",
             peer_text().c_str());
    return refuse(kConnectNotAuthorized);
  }
  if (!subscribe_only_) {
    // Guessing slows down: the refusal comes after the throttle's delay, from the deadline sweep.
    const double wait = core_.login_delay(peer_address().to_string(), connect, verdict);
    if (wait > 0) {
      phase_ = Phase::kThrottled;
      last_activity_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(wait));
      return;
    }
  }
  switch (verdict) {
    case LoginVerdict::kBadLogin:
      return refuse(kConnectBadUserNameOrPassword);
    case LoginVerdict::kIdentifierTaken:
      log_line(LogLevel::warning, LogArea::broker,
               "MQTT client from %s asked for the hub's client id %s: refused", peer_text().c_str(),
               log_safe(connect.client_id).c_str());
      return refuse(kConnectIdentifierRejected);
    case LoginVerdict::kIdentifierHeld:
      log_line(LogLevel::warning, LogArea::broker,
               "MQTT client from %s (signed in as %s) asked for the client id %s, which another "
               "login holds: refused",
               peer_text().c_str(), log_safe(extras().user_name).c_str(),
               log_safe(connect.client_id).c_str());
      return refuse(kConnectIdentifierRejected);
    case LoginVerdict::kHub:
      hub_login_ = true;
      core_.hub_connected(connect.client_id);
      break;
    case LoginVerdict::kClient:
      // A stored login's client is held to its topic rights from here on (the will's too).
      if (login) extras().rights = std::make_shared<const TopicRights>(login, connect.client_id);
      break;
  }
  // A reserve slot comes from being over the caps. Only the hub's login keeps it, and the limiter
  // promotes it.
  if (slot_.reserve()) {
    // Over the connection caps only the hub's own publisher gets in.
    if (!hub_login_) return refuse(kConnectServerUnavailable);
    core_.connection_limiter().promote(slot_, peer_address());
  }
  if (connect.has_will && !may_publish_on(connect.will_topic)) {
    // The connection stands; the will that would pose as the hub or the broker does not.
    log_line(LogLevel::warning, LogArea::broker,
             "MQTT client %s may not publish on %s: its will is dropped",
             log_safe(connect.client_id).c_str(), log_safe(connect.will_topic).c_str());
    connect.has_will = false;
  }

  // A will topic over the core's limits ends the connection without any CONNACK.
  if (connect.has_will && !core_.topic_within_limits(connect.client_id, connect.will_topic)) {
    return close(false);
  }
  keep_alive_seconds_ = connect.keep_alive;
  // Example: a keep-alive of 0 or 300 becomes 120, while 60 stays 60.
  if (subscribe_only_ &&
      (keep_alive_seconds_ == 0 || keep_alive_seconds_ > kLoginKeepAliveSeconds)) {
    keep_alive_seconds_ = kLoginKeepAliveSeconds;
  }
  protocol_level_ = connect.protocol_level;
  clean_session_ = connect.clean_session;
  // (An empty name replaces the login session's, and needs no Extras otherwise.)
  if (connect.user_name && (!connect.user_name->empty() || extras_)) {
    extras().user_name = *connect.user_name;
  }
  connected_since_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  if (connect.has_will) {
    auto will = std::make_shared<Message>();
    will->topic = std::move(connect.will_topic);
    will->payload = std::move(connect.will_payload);
    will->qos = connect.will_qos;
    will->retain = connect.will_retain;
    extras().will = std::move(will);
  }
  bool session_present = false;
  // The grant string is derived from the rights set above. The core receives it before the session
  // opens and records it after the open succeeds.
  const std::string grant = rights_grant(rights());
  if (!connect.clean_session) core_.drop_session_of_other_grant(connect.client_id, grant);
  session_ = core_.open_session(*this, connect, subscribe_only_ ? &extras().user_name : nullptr,
                                hub_login_, session_present);
  // The will is freed before the refusal, so it can never go out when the connection later closes.
  if (!session_) {
    extras().will.reset();
    return refuse(kConnectServerUnavailable);
  }
  core_.record_session_grant(connect.client_id, grant);
  phase_ = Phase::kConnected;
  last_activity_ = Clock::now();
  // MQTT 3.1's CONNACK has no session-present flag, so it stays false for level 3.
  send_bytes(encode(Connack{session_present && !level3, kConnectAccepted}));
  if (log_enabled(LogLevel::info, LogArea::broker)) {
    log_line(LogLevel::info, LogArea::broker,
             "MQTT client %s connected from %s over %s (MQTT %s, keep-alive %d s, %s session%s)",
             log_safe(session_->client_id()).c_str(), peer_text().c_str(), transport_name(),
             level3 ? "3.1" : "3.1.1", static_cast<int>(keep_alive_seconds_),
             clean_session_ ? "clean" : "persistent", session_present ? ", resumed" : "");
  }
  // The resend comes after the CONNACK is queued, so the client sees the CONNACK first.
  if (session_present) session_->resend_unacknowledged();
}

bool MqttConnection::may_publish_on(std::string_view topic) const {
  // Checks run from cheapest to most specific. Subscribe-only clients and broker topics always
  // fail. A stored login's rights come next. Hub-only topics are open only to the hub's login.
  if (subscribe_only_ || broker_only_topic(topic)) return false;
  if (const TopicRights* held = rights(); held && !held->may_publish(topic)) return false;
  return hub_login_ || !core_.hub_only(topic);
}

bool MqttConnection::rights_hold(const LoginTable& logins, bool unrestricted) {
  // Connections not yet connected, the hub, and subscribe-only clients are never judged here.
  if (phase_ != Phase::kConnected || hub_login_ || subscribe_only_) return true;
  const TopicRights* held = rights();
  // With no stored rights, the answer depends only on whether unrestricted access is in force.
  if (held ? held->current_in(logins) : unrestricted) return true;
  const auto found = held && held->login() ? logins.find(held->login()->name) : logins.end();
  // The new rights come from the login's current entry, or are empty when the login is gone.
  // close() then checks the will against them.
  extras().rights = found != logins.end()
                        ? std::make_shared<const TopicRights>(found->second, session_->client_id())
                        : std::make_shared<const TopicRights>();
  return false;
}

void MqttConnection::handle_publish(const Publish& publish) {
  // A topic over the core's limits closes the connection with its will.
  if (!core_.topic_within_limits(session_->client_id(), publish.topic)) {
    return close(true);
  }
  if (!may_publish_on(publish.topic)) {
    // Acknowledged as usual (a QoS 2 handshake completes), never forwarded or retained: the
    // client is not told, as MQTT 3.1.1 has no way to say so.
    if (!refusing_publish_) {
      log_line(LogLevel::warning, LogArea::broker,
               "MQTT client %s may not publish on %s: acknowledged, not forwarded",
               log_safe(session_->client_id()).c_str(), log_safe(publish.topic).c_str());
      refusing_publish_ = true;
    }
    if (publish.qos == 1) send_ack(PacketType::kPuback, publish.packet_id);
    if (publish.qos == 2) send_ack(PacketType::kPubrec, publish.packet_id);
    return;
  }
  refusing_publish_ = false;  // the next refused PUBLISH starts a new episode
  // QoS 2 is routed on its first arrival only; a resent copy is just acknowledged again.
  const bool route = publish.qos < 2 || session_->remember_incoming(publish.packet_id);
  if (route) {
    ++core_.stats().counters.messages_received;
    ++messages_in_;
    // The topic and payload are copied into a shared message, because the packet's storage belongs
    // to the input buffer.
    auto message = std::make_shared<Message>();
    message->topic.assign(publish.topic);
    message->payload.assign(publish.payload);
    message->qos = publish.qos;
    message->retain = publish.retain;
    core_.route(message);
  }
  if (publish.qos == 1) send_ack(PacketType::kPuback, publish.packet_id);
  if (publish.qos == 2) send_ack(PacketType::kPubrec, publish.packet_id);
}

void MqttConnection::handle_ack(const Ack& ack) {
  switch (ack.type) {
    case PacketType::kPuback:
      session_->on_puback(ack.packet_id);
      break;
    case PacketType::kPubrec:
      session_->on_pubrec(ack.packet_id);
      break;
    case PacketType::kPubrel:
      // PUBREL releases the QoS 2 id that remember_incoming recorded, so a later PUBLISH reusing
      // that id is routed again.
      session_->release_incoming(ack.packet_id);
      send_ack(PacketType::kPubcomp, ack.packet_id);
      break;
    case PacketType::kPubcomp:
      session_->on_pubcomp(ack.packet_id);
      break;
    default:
      // Any other acknowledgement type, such as UNSUBACK, closes the connection with its will.
      close(true);  // UNSUBACK comes only from a server
  }
}

// Queues a CONNACK carrying the code and enters kRefused. all_written closes the connection once
// the CONNACK is written, and check_deadlines closes it after kRefusalLinger, counted from the
// reset below.
void MqttConnection::refuse(std::uint8_t return_code) {
  ++core_.stats().counters.connections_refused;
  send_bytes(encode(Connack{false, return_code}));
  phase_ = Phase::kRefused;
  last_activity_ = Clock::now();
}

void MqttConnection::send_bytes(std::string_view bytes) {
  // The check is needed because close() replaced out_, and appending would take new blocks from
  // the pool.
  if (phase_ == Phase::kClosed) return;  // the queue's blocks went back with the close
  out_.append(core_.outgoing_pool(), bytes);
  core_.request_flush(*this);
}

void MqttConnection::send_ack(PacketType type, std::uint16_t packet_id) {
  send_bytes(encode(Ack{type, packet_id}));
}

void MqttConnection::send_qos0_publish(const MessagePtr& message, bool retain) {
  if (phase_ != Phase::kConnected) return;
  // At or over the bound the message is counted as dropped. dropping_ keeps the warning to one per
  // episode, and all_written clears it.
  if (out_.queued_bytes() >= kMaxQueuedBytes) {
    ++extras().dropped;
    ++core_.stats().counters.messages_dropped;
    if (!dropping_) {
      log_line(LogLevel::warning, LogArea::broker,
               "MQTT client %s reads too slowly: QoS 0 messages for it are dropped",
               log_safe(session_->client_id()).c_str());
      dropping_ = true;
    }
    return;
  }
  out_.append_publish(core_.outgoing_pool(), message, 0, 0, false, retain);
  ++core_.stats().counters.messages_sent;
  ++messages_out_;
  core_.request_flush(*this);
}

// Unlike QoS 0, these messages are not checked against kMaxQueuedBytes here.
void MqttConnection::send_publish(const MessagePtr& message, std::uint8_t qos,
                                  std::uint16_t packet_id, bool dup, bool retain) {
  if (phase_ != Phase::kConnected) return;
  out_.append_publish(core_.outgoing_pool(), message, qos, packet_id, dup, retain);
  ++core_.stats().counters.messages_sent;
  ++messages_out_;
  core_.request_flush(*this);
}

void MqttConnection::written(std::size_t n) {
  core_.stats().counters.bytes_sent += n;
  // n counts only bytes the transport actually wrote, so the queue front moves by exactly that
  // much.
  out_.consume(n);
}

// Order matters: a refused connection closes before anything else is queued. The session fills its
// window before reading resumes.
void MqttConnection::all_written() {
  dropping_ = false;
  if (phase_ == Phase::kRefused) return close(false);
  // Messages held back while too many bytes waited may enter the window now.
  if (session_ && phase_ == Phase::kConnected) session_->send_queued();
  if (reading_paused_) {
    reading_paused_ = false;
    last_activity_ = Clock::now();
    resume_reading();
  }
}

// last_activity_ is an idle start in every phase except kThrottled, where it is the deadline.
void MqttConnection::check_deadlines(Clock::time_point now) {
  const auto idle = now - last_activity_;
  switch (phase_) {
    case Phase::kAwaitingConnect:
      // A reserve slot or the hub door gets 2 s instead of 10 s to send CONNECT.
      if (idle > (slot_.reserve() || hub_door_ ? kReserveConnectTimeout : kConnectTimeout)) {
        close(false);
      }
      break;
    case Phase::kThrottled:
      if (now >= last_activity_) refuse(kConnectNotAuthorized);
      break;
    case Phase::kRefused:
      if (idle > kRefusalLinger) close(false);
      break;
    case Phase::kConnected:
      // A client silent for one and a half keep-alive periods is gone; its will goes out.
      if (keep_alive_seconds_ > 0 && !reading_paused_ &&
          idle > std::chrono::milliseconds(keep_alive_seconds_ * 1500)) {
        close(true);
      }
      break;
    case Phase::kClosed:
      break;
  }
}

// IPv6 is bracketed so the port stays readable, as in "[::1]:1883".
std::string MqttConnection::peer_text() const {
  const tcp::endpoint peer = peer_.endpoint();
  const auto address = peer.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

// Every field must be at its default value. A single remaining value keeps the whole Extras
// allocated.
void MqttConnection::drop_unused_extras() {
  if (extras_ && extras_->user_name.empty() && !extras_->will && extras_->dropped == 0 &&
      extras_->inbound.empty() && extras_->login_session == 0 && !extras_->rights) {
    extras_.reset();
  }
}

void MqttConnection::describe(BrokerClientView& view) const {
  view.client_id = session_ ? session_->client_id() : std::string();
  view.address = peer_text();
  view.user_name = extras_ ? extras_->user_name : std::string();
  view.transport = transport_name();
  view.protocol_level = protocol_level_;
  view.keep_alive_seconds = keep_alive_seconds_;
  view.clean_session = clean_session_;
  view.connected_since_ms = connected_since_ms_;
  view.subscriptions = session_ ? session_->subscription_count() : 0;
  view.queued_messages = session_ ? session_->queued_count() + session_->inflight_count() : 0;
  view.queued_bytes = out_.queued_bytes();
  // QoS 0 messages dropped here, and the QoS 1 and 2 messages the session's queue dropped.
  view.dropped_messages =
      (extras_ ? extras_->dropped : 0) + (session_ ? session_->dropped_count() : 0);
  view.messages_in = messages_in_;
  view.messages_out = messages_out_;
  view.login_session = extras_ ? extras_->login_session : 0;
}

// Example: 2 queued messages, 1 in flight and some unwritten bytes give 4.
std::size_t MqttConnection::unsettled() const {
  const std::size_t messages = session_ ? session_->queued_count() + session_->inflight_count() : 0;
  return messages + (out_.queued_bytes() > 0 ? 1 : 0);
}

void MqttConnection::close(bool publish_will) {
  if (phase_ == Phase::kClosed) return;
  // The reference keeps this object alive through the rest of the function.
  const ConnectionPtr self(this);  // the core drops its reference below
  // The phase is set first, so a nested call returns at once and send_bytes queues nothing more.
  phase_ = Phase::kClosed;
  close_transport();
  // The will is moved out of Extras, so a later close cannot send it twice.
  MessagePtr will = extras_ ? std::move(extras_->will) : MessagePtr();
  if (publish_will && will && !may_publish_on(will->topic)) {
    // The rights changed since CONNECT: the will is checked again as it goes out.
    log_line(LogLevel::notice, LogArea::broker,
             "MQTT client %s may not publish on %s: its will is dropped",
             log_safe(session_ ? session_->client_id() : std::string()).c_str(),
             log_safe(will->topic).c_str());
    will.reset();
  }
  MqttSession* session = session_;
  // session_ is cleared before the core is told, so nothing reaches the session through this
  // connection afterwards.
  session_ = nullptr;
  core_.connection_closed(*this, session, publish_will ? will : MessagePtr());
  // The queue is replaced with an empty one, releasing its blocks before the slot is given back to
  // the limiter.
  out_ = OutgoingQueue();
  slot_.reset();
}

}  // namespace mqtt

}  // namespace veltrane
