// Raw MQTT test client over TcpClient and the project's codec.
#include "tests/support/mqtt_test_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

MqttTestClient::MqttTestClient(int port, const char* source) : tcp_(port, source) {}

// Packets already buffered are decoded before anything is read, so bytes from one read that hold
// several packets are returned over several calls without polling. The socket is read only while
// the buffer holds an incomplete packet. The deadline is fixed once, and each poll waits only for
// the time that is left.
std::optional<MqttReceived> MqttTestClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A chunk may end partway through a packet, or carry more than one; whatever follows the
    // decoded packet stays in buffer_ for the next call.
    const mqtt::DecodeResult result = mqtt::decode_next(buffer_);
    if (result.status == mqtt::DecodeStatus::kComplete) {
      MqttReceived out;
      if (const auto* p = std::get_if<mqtt::Publish>(&result.packet)) {
        out.type = mqtt::PacketType::kPublish;
        out.qos = p->qos;
        out.dup = p->dup;
        out.retain = p->retain;
        out.packet_id = p->packet_id;
        out.topic.assign(p->topic);
        out.payload.assign(p->payload);
      } else if (const auto* c = std::get_if<mqtt::Connack>(&result.packet)) {
        out.type = mqtt::PacketType::kConnack;
        out.return_code = c->return_code;
        out.session_present = c->session_present;
      } else if (const auto* a = std::get_if<mqtt::Ack>(&result.packet)) {
        out.type = a->type;
        out.packet_id = a->packet_id;
      } else if (const auto* s = std::get_if<mqtt::Suback>(&result.packet)) {
        out.type = mqtt::PacketType::kSuback;
        out.packet_id = s->packet_id;
        out.codes = s->return_codes;
      } else if (const auto* b = std::get_if<mqtt::Bare>(&result.packet)) {
        out.type = b->type;
      }
      // The decoded bytes are dropped only after their fields have been copied into out, so later
      // packets keep their place at the front of the buffer.
      buffer_.erase(0, result.consumed);
      return out;
    }
    // An incomplete packet after the stream closed can never be finished. Any status other than
    // complete or incomplete means bytes that cannot be decoded, and those bytes stay in the
    // buffer, so later calls fail the same way.
    if (result.status != mqtt::DecodeStatus::kIncomplete || closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is truncated to whole milliseconds, so less than 1 ms left counts as timed out
    // rather than becoming a zero-length poll.
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{tcp_.fd(), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll is retried with the remaining time recomputed, so the overall deadline
    // still holds.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = read(tcp_.fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream and a negative value is an error. Continuing re-checks the buffer,
    // which then returns nothing because closed_ is set, and every later call returns at once.
    if (n <= 0) {
      closed_ = true;  // end of stream or reset
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// One deadline covers every skipped packet. For example, with 5 s and unwanted packets arriving
// over 3 s, the wanted one gets the remaining 2 s. Skipped packets are consumed and lost to later
// calls.
std::optional<MqttReceived> MqttTestClient::next_of(mqtt::PacketType type,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto packet = next(left);
    if (!packet) return std::nullopt;
    if (packet->type == type) return packet;
  }
}

// Once closed_ is set, this answers without reading. Otherwise the TcpClient reads and discards
// until close, and bytes already in buffer_ are not looked at.
bool MqttTestClient::closed_by_broker(std::chrono::milliseconds timeout) {
  if (closed_) return true;
  bool closed = false;
  tcp_.receive_until_close(timeout, &closed);
  closed_ = closed;
  return closed;
}

int MqttTestClient::connect(const mqtt::Connect& packet) {
  send(mqtt::encode(packet));
  const auto reply = next();
  // CONNACK codes fit in a byte (0 to 255), so -1 cannot be mistaken for a code. Any other first
  // packet also gives -1.
  if (!reply || reply->type != mqtt::PacketType::kConnack) return -1;
  return reply->return_code;
}

int MqttTestClient::connect(const std::string& client_id, bool clean_session,
                            std::uint16_t keep_alive) {
  return connect(mqtt::client_connect(client_id, clean_session, keep_alive));
}

int MqttTestClient::subscribe(const std::string& filter, std::uint8_t qos,
                              std::uint16_t packet_id) {
  mqtt::Subscribe packet;
  packet.packet_id = packet_id;
  packet.filters.emplace_back(filter, qos);
  send(mqtt::encode(packet));
  // Packets that arrive before the SUBACK are skipped and consumed.
  const auto reply = next_of(mqtt::PacketType::kSuback);
  // Exactly one code is expected because exactly one filter was sent, and a SUBACK for another
  // packet id counts as no answer.
  if (!reply || reply->packet_id != packet_id || reply->codes.size() != 1) return -1;
  return reply->codes[0];
}

std::string mqtt_publish_bytes(const std::string& topic, const std::string& payload,
                               std::uint8_t qos, std::uint16_t packet_id, bool retain) {
  mqtt::Publish packet;
  packet.topic = topic;
  packet.payload = payload;
  packet.qos = qos;
  packet.packet_id = packet_id;
  packet.retain = retain;
  return mqtt::encode(packet);
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, std::uint8_t qos,
                             std::uint16_t packet_id, bool retain) {
  send(mqtt_publish_bytes(topic, payload, qos, packet_id, retain));
}

void MqttTestClient::ack(mqtt::PacketType type, std::uint16_t packet_id) {
  send(mqtt::encode(mqtt::Ack{type, packet_id}));
}

void MqttTestClient::disconnect() {
  send(mqtt::encode(mqtt::Bare{mqtt::PacketType::kDisconnect}));
}

}  // namespace testing_support
