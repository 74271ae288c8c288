// MQTT 3.1.1 packets built and read byte by byte, for tests that drive the broker over a raw
// socket: clients that misbehave on purpose, or that must stop reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support::mqtt {

std::string connect_packet(const std::string& client_id, bool clean_session = true,
                           int keep_alive_seconds = 60);
std::string subscribe_packet(std::uint16_t packet_id, const std::string& filter, int qos);
std::string publish_packet(const std::string& topic, const std::string& payload, int qos = 0,
                           std::uint16_t packet_id = 0);

struct Packet {
  std::uint8_t header = 0;  // type in the high nibble, flags in the low one
  std::string body;
  int type() const { return header >> 4; }
  // For a PUBLISH: its topic and payload.
  std::string topic() const;
  std::string payload() const;
};

// Reads one whole packet; nullopt on timeout or close.
std::optional<Packet> read_packet(TcpClient& client, std::chrono::milliseconds timeout = 5s);

// Connects and waits for a CONNACK with return code 0; false otherwise.
bool handshake(TcpClient& client, const std::string& client_id, bool clean_session = true);

}  // namespace testing_support::mqtt
