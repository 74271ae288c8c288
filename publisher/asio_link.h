// AsioLink: PublisherLink as the project's own MQTT 3.1.1 client, on Asio and the mqtt/ codec:
// CONNECT (client id, user name, password, clean session, 30 s keep-alive), CONNACK, PUBLISH at
// QoS 1 under packet identifiers, PUBACK, PINGREQ while idle, DISCONNECT. Each connect makes a
// fresh connection; what the last one left unacknowledged the publisher sends again.
// A link may also subscribe (subscribe_on_connect: one filter at QoS 0, asked for again after
// every CONNACK) and send at QoS 0 (send_volatile); a message longer than the subscription's
// bound is skipped as its bytes arrive, never held whole.
// Server addresses: host:port, [v6]:port, optionally after tcp:// or mqtt://; ssl://host:port
// for TLS (1.2 or later), where the broker's certificate must chain to the CA file
// (PublisherTarget::ca_file, else the system's CAs) and name the host connected to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "publisher/publisher_link.h"

namespace veltrane {

// Owned by MqttPublisher; every call and every handler on the publishing thread's io_context.
class AsioLink final : public PublisherLink {
 public:
  static constexpr int kKeepAliveSeconds = 30;
  // A connection that has not brought its CONNACK by then failed.
  static constexpr int kConnectTimeoutSeconds = 30;
  // A code of create: the server address is not host:port.
  static constexpr int kBadAddress = -2;
  // A code of create: the CA file for ssl:// brokers cannot be read.
  static constexpr int kBadCaFile = -4;

  explicit AsioLink(boost::asio::io_context& loop) : loop_(loop) {}
  ~AsioLink() override;  // closes the connection without a report
  AsioLink(const AsioLink&) = delete;
  AsioLink& operator=(const AsioLink&) = delete;

  int create(const MqttConnectParams& params, const PublisherTarget& target,
             Listener& listener) override;
  int connect() override;
  int send(const std::string& topic, std::string_view payload, int& token) override;
  int disconnect(int timeout_milliseconds) override;

  // Before connect: after every CONNACK the link subscribes to filter at QoS 0 and reports each
  // message as link_message; one whose packet is longer than max_message_bytes (plus its topic's
  // room) is skipped and reported as link_oversized.
  void subscribe_on_connect(std::string filter, std::size_t max_message_bytes);
  // Sends at QoS 0: nothing comes back, nothing is sent again. kDisconnected without a
  // connection.
  int send_volatile(const std::string& topic, std::string_view payload);

  struct Server {
    std::string host;
    std::string port;
    bool tls = false;
    bool operator==(const Server&) const = default;
  };
  // The broker an address names, or nothing when it has none of the accepted forms. Pure.
  static std::optional<Server> parse_server(std::string_view address);

 private:
  class Connection;

  boost::asio::io_context& loop_;
  Listener* listener_ = nullptr;
  // The brokers to try, one per connect in turn (a lost or failed connection moves on).
  std::vector<Server> servers_;
  // Made by create when some server is ssl://; shared with the connections that use it.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::size_t next_server_ = 0;
  std::string connect_bytes_;
  std::uint16_t last_packet_id_ = 0;
  std::shared_ptr<Connection> connection_;
  std::string subscription_;
  std::size_t max_message_bytes_ = 0;  // 0: no bound of the link's own
};

}  // namespace veltrane
