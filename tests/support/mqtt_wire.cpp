// Raw MQTT packets for tests.
#include "tests/support/mqtt_wire.h"

#include <algorithm>

namespace testing_support::mqtt {

namespace {

void append_length(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<std::uint8_t>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (length > 0);
}

void append_text(std::string& out, const std::string& text) {
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out += text;
}

std::string framed(std::uint8_t header, const std::string& body) {
  std::string packet(1, static_cast<char>(header));
  append_length(packet, body.size());
  return packet + body;
}

std::size_t topic_length(const std::string& body) {
  if (body.size() < 2) return 0;
  return (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
}

}  // namespace

std::string connect_packet(const std::string& client_id, bool clean_session,
                           int keep_alive_seconds) {
  std::string body;
  append_text(body, "MQTT");
  body += '\x04';
  body += clean_session ? '\x02' : '\x00';
  body += static_cast<char>(keep_alive_seconds >> 8);
  body += static_cast<char>(keep_alive_seconds & 0xFF);
  append_text(body, client_id);
  return framed(0x10, body);
}

std::string subscribe_packet(std::uint16_t packet_id, const std::string& filter, int qos) {
  std::string body;
  body += static_cast<char>(packet_id >> 8);
  body += static_cast<char>(packet_id & 0xFF);
  append_text(body, filter);
  body += static_cast<char>(qos);
  return framed(0x82, body);
}

std::string publish_packet(const std::string& topic, const std::string& payload, int qos,
                           std::uint16_t packet_id) {
  std::string body;
  append_text(body, topic);
  if (qos > 0) {
    body += static_cast<char>(packet_id >> 8);
    body += static_cast<char>(packet_id & 0xFF);
  }
  body += payload;
  return framed(static_cast<std::uint8_t>(0x30 | (qos << 1)), body);
}

std::string Packet::topic() const {
  return body.substr(2, topic_length(body));
}

std::string Packet::payload() const {
  const int qos = (header >> 1) & 3;
  const std::size_t start = 2 + topic_length(body) + (qos > 0 ? 2 : 0);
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
  return connack && connack->type() == 2 && connack->body.size() == 2 && connack->body[1] == 0;
}

}  // namespace testing_support::mqtt
