// MQTT 3.1.1 (and 3.1 "MQIsdp") packet codec: bytes to packets and packets to bytes, with no I/O
// and no broker state, so that it can be tested against tables and fed arbitrary input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane {

namespace mqtt {

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest packet accepted: fixed header plus remaining length.
constexpr std::size_t kMaxPacketBytes = 1024 * 1024;

// CONNACK return codes.
constexpr std::uint8_t kConnectAccepted = 0;
constexpr std::uint8_t kConnectBadProtocolLevel = 1;
constexpr std::uint8_t kConnectIdentifierRejected = 2;
constexpr std::uint8_t kConnectServerUnavailable = 3;
constexpr std::uint8_t kConnectBadUserNameOrPassword = 4;
constexpr std::uint8_t kConnectNotAuthorized = 5;
// SUBACK code for a refused filter.
constexpr std::uint8_t kSubscriptionFailure = 0x80;

struct Connect {
  std::string protocol_name;
  std::uint8_t protocol_level = 0;
  // False when name and level are not "MQTT" 4 or "MQIsdp" 3: nothing after them was decoded.
  bool supported_protocol = false;
  bool clean_session = false;
  std::uint16_t keep_alive = 0;
  std::string client_id;
  bool has_will = false;
  std::uint8_t will_qos = 0;
  bool will_retain = false;
  std::string will_topic;
  std::string will_payload;
  std::optional<std::string> user_name;
  std::optional<std::string> password;
};

struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
};

// Topic and payload are views into the decoded bytes.
struct Publish {
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string_view topic;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  std::string_view payload;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a type and a packet identifier.
struct Ack {
  PacketType type = PacketType::kPuback;
  std::uint16_t packet_id = 0;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::pair<std::string, std::uint8_t>> filters;  // filter, requested QoS
};

struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
};

// PINGREQ, PINGRESP and DISCONNECT: the type alone.
struct Bare {
  PacketType type = PacketType::kPingreq;
};

using Packet = std::variant<Connect, Connack, Publish, Ack, Subscribe, Suback, Unsubscribe, Bare>;

enum class DecodeStatus {
  kIncomplete,     // more bytes are needed for a whole packet
  kComplete,       // one packet decoded
  kMalformed,      // broken length, truncated or trailing fields, bad values
  kTooLarge,       // above the size limit
  kReservedFlags,  // fixed-header flags that this packet type does not allow
  kInvalidUtf8,    // a text field that is not well-formed UTF-8 or holds U+0000
  kInvalidTopic,   // a PUBLISH topic that is empty or holds a wildcard
  kUnknownType,    // packet type 0 or 15
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kIncomplete;
  std::size_t consumed = 0;  // bytes of the packet when complete
  Packet packet;
};

// Decodes the first packet at the front of bytes. The pure entry point of the codec: any input
// gives a status and never reads past bytes. Views in the packet point into bytes. The protocol
// level is the connection's (4 for MQTT 3.1.1 and before CONNECT; 3 for MQTT 3.1, whose fixed
// header flags of PUBREL, SUBSCRIBE and UNSUBSCRIBE are free).
DecodeResult decode_next(std::string_view bytes, std::size_t max_packet_bytes = kMaxPacketBytes,
                         std::uint8_t protocol_level = 4);

// The packet a broker decodes most, cheaply: a whole PUBACK, PUBREC, PUBREL or PUBCOMP at the
// front of bytes (four bytes, with the flags every protocol level allows), or nothing.
// decode_next gives the same packet for those four bytes and decides everything else.
std::optional<Ack> decode_ack(std::string_view bytes);

// Length of a fixed header with the given remaining length (2 to 5 bytes).
std::size_t fixed_header_size(std::size_t remaining_length);
// Appends a fixed header: first byte and remaining length.
void append_fixed_header(std::string& out, std::uint8_t first_byte, std::size_t remaining_length);
void append_u16(std::string& out, std::uint16_t value);
void append_text(std::string& out, std::string_view text);

// The CONNECT of an MQTT 3.1.1 client without will or login, for clients in tests and benches.
Connect client_connect(const std::string& client_id, bool clean_session = true,
                       std::uint16_t keep_alive = 60);

// Encoders for every packet type, for the broker's replies and for clients in tests and benches.
std::string encode(const Connect& packet);
std::string encode(const Connack& packet);
std::string encode(const Publish& packet);
std::string encode(const Ack& packet);
std::string encode(const Subscribe& packet);
std::string encode(const Suback& packet);
std::string encode(const Unsubscribe& packet);
std::string encode(const Bare& packet);

// A PUBLISH written straight into memory of the caller's (the broker's outgoing blocks): the
// size of everything before the payload (fixed header, topic, packet identifier for QoS 1 and
// 2), and those bytes written to out, which has room for them; returns where the payload goes.
// The remaining length counts packet.payload, which the caller copies or references.
std::size_t publish_head_size(const Publish& packet);
char* write_publish_head(char* out, const Publish& packet);

// Whether text is well-formed UTF-8 without U+0000, as every MQTT text field must be.
bool valid_utf8(std::string_view text);

}  // namespace mqtt

}  // namespace veltrane
