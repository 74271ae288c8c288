// A raw MQTT client for tests: sends packets the codec encodes (or any bytes at all, for clients
// that misbehave on purpose) and reads the broker's packets one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/mqtt_codec.h"
#include "tests/support/test_support.h"

using namespace veltrane;

namespace testing_support {

// One packet from the broker, with its text fields copied out.
struct MqttReceived {
  mqtt::PacketType type = mqtt::PacketType::kConnack;
  std::uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  std::uint16_t packet_id = 0;
  std::string topic;
  std::string payload;
  std::uint8_t return_code = 0;     // CONNACK
  bool session_present = false;     // CONNACK
  std::vector<std::uint8_t> codes;  // SUBACK
};

// A PUBLISH's bytes, for tests that send many at once.
std::string mqtt_publish_bytes(const std::string& topic, const std::string& payload,
                               std::uint8_t qos = 0, std::uint16_t packet_id = 0,
                               bool retain = false);

class MqttTestClient {
 public:
  // With source (another loopback address such as "127.0.0.2") it connects from there.
  explicit MqttTestClient(int port, const char* source = nullptr);
  bool connected() const { return tcp_.connected(); }
  int fd() const { return tcp_.fd(); }

  bool send(const std::string& bytes) { return tcp_.send_all(bytes); }
  // The next packet, or nothing on timeout, close or undecodable bytes.
  std::optional<MqttReceived> next(std::chrono::milliseconds timeout = 5s);
  // The next packet of the given type, skipping others; nothing when none comes in time.
  std::optional<MqttReceived> next_of(mqtt::PacketType type,
                                      std::chrono::milliseconds timeout = 5s);
  // True when the broker closes the connection within timeout (packets before it are skipped).
  bool closed_by_broker(std::chrono::milliseconds timeout = 5s);

  // Sends CONNECT and returns the CONNACK's return code, or -1 when none came.
  int connect(const mqtt::Connect& packet);
  int connect(const std::string& client_id, bool clean_session = true,
              std::uint16_t keep_alive = 60);
  // Sends SUBSCRIBE for one filter and returns the SUBACK code, or -1.
  int subscribe(const std::string& filter, std::uint8_t qos, std::uint16_t packet_id = 1);
  void publish(const std::string& topic, const std::string& payload, std::uint8_t qos = 0,
               std::uint16_t packet_id = 0, bool retain = false);
  void ack(mqtt::PacketType type, std::uint16_t packet_id);
  void disconnect();

 private:
  TcpClient tcp_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace testing_support
