// AsioLink: the project's own MQTT client connection. One Connection per connect: it resolves,
// connects, for ssl:// brokers shakes hands over TLS (the certificate checked against the CA and
// the host name), logs in and then reads, writes and pings until it fails or is closed; its
// handlers hold it alive, and a closed one reports nothing more.
#include "publisher/asio_link.h"
#include "common/fixed_lines.h"
#include "common/log.h"
#include "mqtt/mqtt_codec.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace veltrane {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
namespace ssl = boost::asio::ssl;
}  // namespace

// Owned through shared pointers by AsioLink and by its own pending handlers; publishing thread.
class AsioLink::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // tls: the context for an ssl:// broker, else nullptr.
  // subscription: the filter to ask for after CONNACK ("" for none); max_packet_bytes: the
  // longest packet taken whole (longer ones are skipped when subscribed, else end the link).
  Connection(boost::asio::io_context& loop, Listener& listener, std::shared_ptr<ssl::context> tls,
             std::string subscription, std::size_t max_packet_bytes)
      : listener_(listener),
        socket_(loop),
        resolver_(loop),
        timer_(loop),
        tls_context_(std::move(tls)),
        subscription_(std::move(subscription)),
        max_packet_bytes_(max_packet_bytes) {}

  void start(const Server& server, std::string connect_bytes) {
    if (state_ == State::kClosed) return;
    arm_timer(std::chrono::seconds(kConnectTimeoutSeconds));
    out_.push_back(std::move(connect_bytes));
    if (tls_context_) {
      tls_.emplace(socket_, *tls_context_);
      tls_->set_verify_mode(ssl::verify_peer);
      tls_->set_verify_callback(ssl::host_name_verification(server.host));
      // Server name indication, for brokers behind one address with several names.
      SSL_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(server.host.c_str()));
    }
    resolver_.async_resolve(
        server.host, server.port,
        [self = shared_from_this(), name = server.host + ":" + server.port](
            const error_code& error, tcp::resolver::results_type results) {
          if (self->state_ == State::kClosed) return;
          if (error) return self->fail();
          boost::asio::async_connect(
              self->socket_, results,
              [self, name](const error_code& connect_error, const tcp::endpoint&) {
                if (self->state_ == State::kClosed) return;
                if (connect_error) return self->fail();
                error_code ignored;
                self->socket_.set_option(tcp::no_delay(true), ignored);
                if (!self->tls_) return self->begin();
                self->tls_->async_handshake(
                    ssl::stream_base::client, [self, name](const error_code& handshake_error) {
                      if (self->state_ == State::kClosed) return;
                      if (handshake_error) {
                        log_line(LogLevel::warning, LogArea::publisher,
                                 "TLS handshake with %s failed: %s", name.c_str(),
                                 handshake_error.message().c_str());
                        return self->fail();
                      }
                      self->begin();
                    });
              });
        });
  }

  bool up() const { return state_ == State::kUp; }

  void write(std::string bytes) {
    out_.push_back(std::move(bytes));
    if (out_.size() == 1) write_next();
  }

  // Sends DISCONNECT and closes; reports link_disconnected.
  void disconnect(int timeout_milliseconds) {
    state_ = State::kClosing;
    arm_timer(std::chrono::milliseconds(timeout_milliseconds));
    write(mqtt::encode(mqtt::Bare{mqtt::PacketType::kDisconnect}));
  }

  // Ends the connection without a report.
  void close() {
    state_ = State::kClosed;
    timer_.cancel();
    resolver_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  enum class State { kConnecting, kUp, kClosing, kClosed };

  // The connection broke (or, while closing, ended): one report, by what it was doing.
  void fail() {
    const State was = state_;
    if (was == State::kClosed) return;
    close();
    if (was == State::kConnecting) listener_.link_connect_failed();
    if (was == State::kUp) listener_.link_lost(std::nullopt);
    if (was == State::kClosing) listener_.link_disconnected(false);
  }

  template <typename Duration>
  void arm_timer(Duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](const error_code& error) {
      if (error || self->state_ == State::kClosed) return;
      self->timer_expired();
    });
  }

  void timer_expired() {
    if (state_ != State::kUp) return fail();  // no CONNACK, or the DISCONNECT not written, in time
    // Keep-alive: a PINGREQ each period; a period without any packet from the broker after
    // one ends the connection.
    if (ping_outstanding_) return fail();
    ping_outstanding_ = true;
    write(mqtt::encode(mqtt::Bare{mqtt::PacketType::kPingreq}));
    arm_timer(std::chrono::seconds(kKeepAliveSeconds));
  }

  // The connection is open (and secured): CONNECT goes out, reading begins.
  void begin() {
    write_next();
    read();
  }

  // Calls f with the stream the bytes go through: the TLS stream, else the socket.
  template <typename F>
  void on_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  void write_next() {
    if (out_.empty() || state_ == State::kClosed) return;
    on_stream([this](auto& stream) { write_next_on(stream); });
  }

  template <typename Stream>
  void write_next_on(Stream& stream) {
    boost::asio::async_write(stream, boost::asio::buffer(out_.front()),
                             [self = shared_from_this()](const error_code& error, std::size_t) {
                               if (self->state_ == State::kClosed) return;
                               if (error) return self->fail();
                               self->out_.pop_front();
                               if (self->state_ == State::kClosing && self->out_.empty()) {
                                 self->close();
                                 self->listener_.link_disconnected(true);
                                 return;
                               }
                               self->write_next();
                             });
  }

  void read() {
    on_stream([this](auto& stream) { read_on(stream); });
  }

  template <typename Stream>
  void read_on(Stream& stream) {
    stream.async_read_some(boost::asio::buffer(chunk_),
                           [self = shared_from_this()](const error_code& error, std::size_t n) {
                             if (self->state_ == State::kClosed) return;
                             if (error) return self->fail();
                             self->in_.append(self->chunk_.data(), n);
                             if (self->take_packets()) self->read();
                           });
  }

  // The whole length of the packet at the front of bytes, once its fixed header is there.
  static std::optional<std::size_t> packet_length(std::string_view bytes) {
    std::size_t remaining = 0;
    for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      remaining |= static_cast<std::size_t>(byte & 0x7f) << (7 * (i - 1));
      if ((byte & 0x80) == 0) return i + 1 + remaining;
    }
    return std::nullopt;
  }

  // Handles every whole packet received; false when the connection ended.
  bool take_packets() {
    std::size_t used = 0;
    for (;;) {
      if (skip_left_ > 0) {
        const std::size_t n = std::min(skip_left_, in_.size() - used);
        used += n;
        skip_left_ -= n;
        if (skip_left_ > 0) break;
        ping_outstanding_ = false;
      }
      const auto result = mqtt::decode_next(std::string_view(in_).substr(used), max_packet_bytes_);
      if (result.status == mqtt::DecodeStatus::kIncomplete) break;
      if (result.status == mqtt::DecodeStatus::kTooLarge && !subscription_.empty()) {
        // A message nobody asked to be this long: its bytes are passed over as they come.
        if (const auto length = packet_length(std::string_view(in_).substr(used))) {
          listener_.link_oversized(*length);
          skip_left_ = *length;
          continue;
        }
      }
      if (result.status != mqtt::DecodeStatus::kComplete) {
        fail();
        return false;
      }
      used += result.consumed;
      ping_outstanding_ = false;
      handle(result.packet);
      if (state_ == State::kClosed) return false;
    }
    in_.erase(0, used);
    return true;
  }

  void handle(const mqtt::Packet& packet) {
    if (const auto* connack = std::get_if<mqtt::Connack>(&packet)) {
      if (state_ != State::kConnecting || connack->return_code != mqtt::kConnectAccepted) {
        return fail();
      }
      state_ = State::kUp;
      arm_timer(std::chrono::seconds(kKeepAliveSeconds));
      if (!subscription_.empty()) {
        mqtt::Subscribe subscribe;
        subscribe.packet_id = 1;
        subscribe.filters.emplace_back(subscription_, 0);
        write(mqtt::encode(subscribe));
      }
      listener_.link_connected();
    } else if (const auto* ack = std::get_if<mqtt::Ack>(&packet)) {
      if (ack->type != mqtt::PacketType::kPuback) return;
      listener_.link_delivered(ack->packet_id);
      listener_.link_acknowledged(ack->packet_id);
    } else if (const auto* publish = std::get_if<mqtt::Publish>(&packet)) {
      if (subscription_.empty()) {
        // The publisher never subscribes; printed should a broker send something anyway.
        log_publisher_message_arrived(publish->topic, publish->payload);
      } else {
        listener_.link_message(publish->topic, publish->payload);
      }
      if (publish->qos == 1)
        write(mqtt::encode(mqtt::Ack{mqtt::PacketType::kPuback, publish->packet_id}));
    } else if (const auto* suback = std::get_if<mqtt::Suback>(&packet)) {
      if (std::find(suback->return_codes.begin(), suback->return_codes.end(), 0x80) !=
          suback->return_codes.end()) {
        log_line(LogLevel::warning, LogArea::publisher, "The broker refused the subscription to %s",
                 log_safe(subscription_).c_str());
      }
    }
  }

  Listener& listener_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<ssl::context> tls_context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string subscription_;
  std::size_t max_packet_bytes_;
  std::size_t skip_left_ = 0;  // bytes of an oversized packet still to pass over
  State state_ = State::kConnecting;
  bool ping_outstanding_ = false;
  std::deque<std::string> out_;
  std::string in_;
  std::array<char, 4096> chunk_{};
};

AsioLink::~AsioLink() {
  if (connection_) connection_->close();
}

std::optional<AsioLink::Server> AsioLink::parse_server(std::string_view address) {
  bool tls = false;
  for (std::string_view scheme : {"tcp://", "mqtt://", "ssl://"}) {
    if (address.substr(0, scheme.size()) == scheme) {
      address.remove_prefix(scheme.size());
      tls = scheme == "ssl://";
      break;
    }
  }
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return {};
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {};
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  return Server{std::string(host), std::string(port), tls};
}

namespace {

// A client context for ssl:// brokers: TLS 1.2 or later, the peer's certificate checked against
// ca_file (PEM), or the system's CAs when it is empty. Nullptr after a printed line.
std::shared_ptr<ssl::context> client_tls_context(const std::string& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  error_code error;
  if (ca_file.empty()) {
    context->set_default_verify_paths(error);
  } else {
    context->load_verify_file(ca_file, error);
  }
  if (error) {
    log_line(LogLevel::error, LogArea::publisher, "publisher_ca_file %s cannot be used: %s",
             ca_file.c_str(), error.message().c_str());
    return nullptr;
  }
  return context;
}

}  // namespace

int AsioLink::create(const MqttConnectParams& params, const PublisherTarget& target,
                     Listener& listener) {
  listener_ = &listener;
  servers_.clear();
  tls_.reset();
  std::vector<std::string_view> addresses(target.servers.begin(), target.servers.end());
  if (addresses.empty()) addresses.push_back(params.server_address);
  for (const auto address : addresses) {
    const auto server = parse_server(address);
    if (!server) {
      log_client_create_failed(kBadAddress);
      return kBadAddress;
    }
    servers_.push_back(*server);
  }
  if (std::any_of(servers_.begin(), servers_.end(), [](const Server& s) { return s.tls; })) {
    tls_ = client_tls_context(target.ca_file);
    if (!tls_) return kBadCaFile;
  }
  auto connect =
      mqtt::client_connect(params.client_id, !target.persistent_session, kKeepAliveSeconds);
  if (params.user_name[0] != '\0') connect.user_name = params.user_name;
  if (params.password[0] != '\0') connect.password = params.password;
  connect_bytes_ = mqtt::encode(connect);
  return kSuccess;
}

int AsioLink::connect() {
  if (connection_) connection_->close();
  // The first connect comes before the publishing thread runs: the connection starts there.
  const Server& server = servers_[next_server_++ % servers_.size()];
  // A subscribed link's bound: the message, its topic (at most 65,535 bytes) and the headers.
  const std::size_t max_packet =
      subscription_.empty() ? mqtt::kMaxPacketBytes : max_message_bytes_ + 65535 + 16;
  connection_ = std::make_shared<Connection>(loop_, *listener_, server.tls ? tls_ : nullptr,
                                             subscription_, max_packet);
  boost::asio::post(loop_,
                    [connection = connection_, server = server, bytes = connect_bytes_]() mutable {
                      connection->start(server, std::move(bytes));
                    });
  return kSuccess;
}

int AsioLink::send(const std::string& topic, std::string_view payload, int& token) {
  if (!connection_ || !connection_->up()) return kDisconnected;
  if (++last_packet_id_ == 0) last_packet_id_ = 1;
  mqtt::Publish publish;
  publish.qos = 1;
  publish.topic = topic;
  publish.packet_id = last_packet_id_;
  publish.payload = payload;
  connection_->write(mqtt::encode(publish));
  token = last_packet_id_;
  return kSuccess;
}

void AsioLink::subscribe_on_connect(std::string filter, std::size_t max_message_bytes) {
  subscription_ = std::move(filter);
  max_message_bytes_ = max_message_bytes;
}

int AsioLink::send_volatile(const std::string& topic, std::string_view payload) {
  if (!connection_ || !connection_->up()) return kDisconnected;
  mqtt::Publish publish;
  publish.qos = 0;
  publish.topic = topic;
  publish.payload = payload;
  connection_->write(mqtt::encode(publish));
  return kSuccess;
}

int AsioLink::disconnect(int timeout_milliseconds) {
  if (!connection_ || !connection_->up()) return kDisconnected;
  connection_->disconnect(timeout_milliseconds);
  return kSuccess;
}

}  // namespace veltrane
