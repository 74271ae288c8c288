// AsioLink: PublisherLink as the project's own MQTT 3.1.1 client, on Asio and the mqtt/ codec:
// CONNECT (client id, user name, password, clean session, 30 s keep-alive), CONNACK, PUBLISH at
// QoS 1 under packet identifiers, PUBACK, PINGREQ while idle, DISCONNECT. Each connect makes a
// fresh connection; what the last one left unacknowledged the publisher sends again.
// Server addresses: host:port, [v6]:port, optionally after tcp:// or mqtt://.
#pragma once

#include <vector>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // A code of create: an ssl:// broker, which this client does not speak.
  static constexpr int kNoTls = -4;

  explicit AsioLink(boost::asio::io_context& loop) : loop_(loop) {}
  ~AsioLink() override;  // closes the connection without a report
  AsioLink(const AsioLink&) = delete;
  AsioLink& operator=(const AsioLink&) = delete;

  int create(const MqttConnectParams& params, const PublisherTarget& target,
             Listener& listener) override;
  int connect() override;
  int send(const std::string& topic, std::string_view payload, int& token) override;
  int disconnect(int timeout_milliseconds) override;

  // host and port of an address, or nothing when it has none of the accepted forms. Pure.
  static std::optional<std::pair<std::string, std::string>> split_address(std::string_view address);

 private:
  class Connection;

  boost::asio::io_context& loop_;
  Listener* listener_ = nullptr;
  // The brokers to try, one per connect in turn (a lost or failed connection moves on).
  std::vector<std::pair<std::string, std::string>> servers_;
  std::size_t next_server_ = 0;
  std::string connect_bytes_;
  std::uint16_t last_packet_id_ = 0;
  std::shared_ptr<Connection> connection_;
};

}  // namespace veltrane
