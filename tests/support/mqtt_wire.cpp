// Raw MQTT packets for tests: encoded with the broker's codec, read byte by byte.
#include "tests/support/mqtt_wire.h"

#include <algorithm>

#include "mqtt/mqtt_codec.h"

namespace testing_support::mqtt {

namespace {

// The first two body bytes of a PUBLISH are the topic length, big-endian. For example, 0x00 0x05
// gives 5. A body shorter than two bytes gives 0.
std::size_t topic_length(const std::string& body) {
  if (body.size() < 2) return 0;
  return (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
}

}  // namespace

std::string connect_packet(const std::string& client_id, bool clean_session,
                           int keep_alive_seconds) {
  ::mqtt::Connect connect;
  connect.protocol_name = "MQTT";
  // Level 4 together with the name "MQTT" identifies MQTT 3.1.1.
  connect.protocol_level = 4;
  connect.clean_session = clean_session;
  connect.keep_alive = static_cast<std::uint16_t>(keep_alive_seconds);
  connect.client_id = client_id;
  return ::mqtt::encode(connect);
}

std::string subscribe_packet(std::uint16_t packet_id, const std::string& filter, int qos) {
  ::mqtt::Subscribe subscribe;
  subscribe.packet_id = packet_id;
  subscribe.filters.emplace_back(filter, static_cast<std::uint8_t>(qos));
  return ::mqtt::encode(subscribe);
}

std::string publish_packet(const std::string& topic, const std::string& payload, int qos,
                           std::uint16_t packet_id) {
  ::mqtt::Publish publish;
  publish.qos = static_cast<std::uint8_t>(qos);
  publish.topic = topic;
  // Only QoS 1 and 2 carry a packet id, so a QoS 0 publish drops the id it was given.
  publish.packet_id = qos > 0 ? packet_id : 0;
  publish.payload = payload;
  return ::mqtt::encode(publish);
}

std::string Packet::topic() const {
  return body.substr(2, topic_length(body));
}

std::string Packet::payload() const {
  // QoS sits in bits 1 and 2 of the header, and a two-byte packet id follows the topic when QoS is
  // above 0. For example, topic "a/b" at QoS 1 gives start = 2 + 3 + 2 = 7.
  const int qos = (header >> 1) & 3;
  const std::size_t start = 2 + topic_length(body) + (qos > 0 ? 2 : 0);
  // A start beyond the body gives an empty payload instead of throwing.
  return start <= body.size() ? body.substr(start) : std::string();
}

std::optional<Packet> read_packet(TcpClient& client, std::chrono::milliseconds timeout) {
  const std::string first = client.receive_exact(1, timeout);
  if (first.size() != 1) return std::nullopt;
  // Once a packet has begun, the rest of it gets at least a few seconds to arrive.
  timeout = std::max<std::chrono::milliseconds>(timeout, 5s);
  Packet packet;
  packet.header = static_cast<std::uint8_t>(first[0]);
  std::size_t length = 0;
  std::size_t multiplier = 1;
  // The remaining length uses 7 bits per byte, least significant first, with the high bit meaning
  // more bytes follow, for at most four bytes. For example, 0xC1 0x02 gives 65 + 2 × 128 = 321.
  for (int i = 0; i < 4; ++i) {
    const std::string byte = client.receive_exact(1, timeout);
    if (byte.size() != 1) return std::nullopt;
    length += (static_cast<std::uint8_t>(byte[0]) & 0x7F) * multiplier;
    multiplier *= 128;
    if ((static_cast<std::uint8_t>(byte[0]) & 0x80) == 0) break;
  }
  packet.body = client.receive_exact(length, timeout);
  if (packet.body.size() != length) return std::nullopt;
  return packet;
}

bool handshake(TcpClient& client, const std::string& client_id, bool clean_session) {
  if (!client.connected() || !client.send_all(connect_packet(client_id, clean_session)))
    return false;
  const auto connack = read_packet(client);
  // A CONNACK is type 2, has a two-byte body, and carries its return code in the second byte.
  return connack && connack->type() == 2 && connack->body.size() == 2 && connack->body[1] == 0;
}

}  // namespace testing_support::mqtt
