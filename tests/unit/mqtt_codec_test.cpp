// The MQTT codec against tables of valid and malformed packets, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "mqtt/mqtt_codec.h"

using namespace veltrane;

namespace {

using mqtt::DecodeStatus;

// Each value is narrowed to one char, so callers pass values from 0 to 255; only the low eight
// bits of a larger value would survive.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A CONNECT with the given protocol name, level, flags and the rest of the payload.
std::string connect_bytes(const std::string& name, int level, int flags, const std::string& rest) {
  // The variable header is the two-byte name length, the name, level, flags and a keep-alive of 0
  // 60, which the valid-packets test reads back as 60. The name length and, below, the body size
  // are each written as one byte, so this only builds names under 256 bytes and bodies under 128
  // bytes, the most a one-byte remaining length holds.
  std::string body =
      bytes({0, static_cast<int>(name.size())}) + name + bytes({level, flags, 0, 60}) + rest;
  // 0x10 is CONNECT with all four fixed-header flag bits clear.
  return bytes({0x10, static_cast<int>(body.size())}) + body;
}

// An MQTT length-prefixed string whose high length byte is always 0, so it is only right for
// strings of at most 255 bytes.
std::string text(const std::string& s) {
  return bytes({0, static_cast<int>(s.size())}) + s;
}

// One input the decoder must reject and the status it must give; `what` names the case in failure
// output.
struct BadCase {
  const char* what;
  std::string input;
  DecodeStatus status;
};

TEST(MqttCodec, MalformedPacketsTable) {
  // Worked numbers: "above the size limit" declares 1 + 0×128 + 64×16384 = 1048577 bytes, and the
  // header alone gets kTooLarge before any body arrives. In "five length bytes", each byte carries
  // the continuation bit past the fourth, which is malformed rather than incomplete.
  const BadCase cases[] = {
      {"type 0", bytes({0x00, 0x00}), DecodeStatus::kUnknownType},
      {"type 15", bytes({0xF0, 0x00}), DecodeStatus::kUnknownType},
      {"five length bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), DecodeStatus::kMalformed},
      {"above the size limit", bytes({0x30, 0x81, 0x80, 0x40}), DecodeStatus::kTooLarge},
      {"PINGREQ with flags", bytes({0xC1, 0x00}), DecodeStatus::kReservedFlags},
      {"SUBSCRIBE without 0010", bytes({0x80, 0x06, 0, 1, 0, 1, 'a', 0}),
       DecodeStatus::kReservedFlags},
      {"PUBREL without 0010", bytes({0x60, 0x02, 0, 1}), DecodeStatus::kReservedFlags},
      {"PUBLISH QoS 3", bytes({0x36, 0x05, 0, 1, 'a', 0, 1}), DecodeStatus::kReservedFlags},
      {"PUBLISH QoS 0 with DUP", bytes({0x38, 0x03, 0, 1, 'a'}), DecodeStatus::kReservedFlags},
      {"PUBLISH topic longer than packet", bytes({0x30, 0x03, 0, 5, 'a'}),
       DecodeStatus::kMalformed},
      {"PUBLISH QoS 1 without id", bytes({0x32, 0x03, 0, 1, 'a'}), DecodeStatus::kMalformed},
      {"PUBLISH QoS 1 id 0", bytes({0x32, 0x05, 0, 1, 'a', 0, 0}), DecodeStatus::kMalformed},
      {"PUBLISH wildcard +", bytes({0x30, 0x05, 0, 3, 'a', '/', '+'}), DecodeStatus::kInvalidTopic},
      {"PUBLISH wildcard #", bytes({0x30, 0x03, 0, 1, '#'}), DecodeStatus::kInvalidTopic},
      {"PUBLISH empty topic", bytes({0x30, 0x02, 0, 0}), DecodeStatus::kInvalidTopic},
      {"PUBLISH topic bad UTF-8", bytes({0x30, 0x04, 0, 2, 0xC3, 0x28}),
       DecodeStatus::kInvalidUtf8},
      {"PUBLISH topic with NUL", bytes({0x30, 0x04, 0, 2, 'a', 0}), DecodeStatus::kInvalidUtf8},
      {"PUBLISH overlong UTF-8", bytes({0x30, 0x04, 0, 2, 0xC0, 0xAF}), DecodeStatus::kInvalidUtf8},
      {"PUBLISH surrogate", bytes({0x30, 0x05, 0, 3, 0xED, 0xA0, 0x80}),
       DecodeStatus::kInvalidUtf8},
      {"PUBACK too long", bytes({0x40, 0x03, 0, 1, 0}), DecodeStatus::kMalformed},
      {"PUBACK too short", bytes({0x40, 0x01, 0}), DecodeStatus::kMalformed},
      {"PINGREQ with body", bytes({0xC0, 0x01, 0}), DecodeStatus::kMalformed},
      {"SUBSCRIBE without filters", bytes({0x82, 0x02, 0, 1}), DecodeStatus::kMalformed},
      {"SUBSCRIBE QoS 3", bytes({0x82, 0x06, 0, 1, 0, 1, 'a', 3}), DecodeStatus::kMalformed},
      {"SUBSCRIBE id 0", bytes({0x82, 0x06, 0, 0, 0, 1, 'a', 0}), DecodeStatus::kMalformed},
      {"UNSUBSCRIBE without filters", bytes({0xA2, 0x02, 0, 1}), DecodeStatus::kMalformed},
      {"CONNECT reserved flag", connect_bytes("MQTT", 4, 0x03, text("c")),
       DecodeStatus::kMalformed},
      {"CONNECT will QoS 3", connect_bytes("MQTT", 4, 0x1E, text("c") + text("t") + text("m")),
       DecodeStatus::kMalformed},
      {"CONNECT will QoS without will", connect_bytes("MQTT", 4, 0x0A, text("c")),
       DecodeStatus::kMalformed},
      {"CONNECT password without user", connect_bytes("MQTT", 4, 0x42, text("c") + text("p")),
       DecodeStatus::kMalformed},
      {"CONNECT missing user name", connect_bytes("MQTT", 4, 0x82, text("c")),
       DecodeStatus::kMalformed},
      {"CONNECT trailing bytes", connect_bytes("MQTT", 4, 0x02, text("c") + "x"),
       DecodeStatus::kMalformed},
      {"CONNECT client id bad UTF-8", connect_bytes("MQTT", 4, 0x02, bytes({0, 1, 0xFF})),
       DecodeStatus::kInvalidUtf8},
  };
  for (const auto& c : cases) {
    // Only the status is checked, using decode_next's defaults. With them, "PUBREL without 0010"
    // is rejected, as at level 4 in the next test.
    const auto result = mqtt::decode_next(c.input);
    EXPECT_EQ(result.status, c.status) << c.what;
  }
}

// MQTT 3.1 leaves the fixed-header flags of PUBREL, SUBSCRIBE and UNSUBSCRIBE free (its clients
// send QoS 1 there, and DUP on a PUBREL sent again); MQTT 3.1.1 requires 0010.
TEST(MqttCodec, FixedHeaderFlagsDependOnTheProtocolLevel) {
  // The same bytes and the status each protocol level must give.
  struct Case {
    const char* what;
    std::string input;
    DecodeStatus level4;
    DecodeStatus level3;
  };
  // Only PUBREL, SUBSCRIBE and UNSUBSCRIBE relax at level 3; PUBACK and PINGREQ flags stay
  // reserved at both levels.
  const Case cases[] = {
      {"PUBREL 0010", bytes({0x62, 0x02, 0, 1}), DecodeStatus::kComplete, DecodeStatus::kComplete},
      {"PUBREL with DUP", bytes({0x6A, 0x02, 0, 1}), DecodeStatus::kReservedFlags,
       DecodeStatus::kComplete},
      {"PUBREL 0000", bytes({0x60, 0x02, 0, 1}), DecodeStatus::kReservedFlags,
       DecodeStatus::kComplete},
      {"SUBSCRIBE with DUP", bytes({0x8A, 0x06, 0, 1, 0, 1, 'a', 0}), DecodeStatus::kReservedFlags,
       DecodeStatus::kComplete},
      {"UNSUBSCRIBE 0000", bytes({0xA0, 0x05, 0, 1, 0, 1, 'a'}), DecodeStatus::kReservedFlags,
       DecodeStatus::kComplete},
      {"PUBACK with flags", bytes({0x42, 0x02, 0, 1}), DecodeStatus::kReservedFlags,
       DecodeStatus::kReservedFlags},
      {"PINGREQ with flags", bytes({0xC1, 0x00}), DecodeStatus::kReservedFlags,
       DecodeStatus::kReservedFlags},
  };
  for (const auto& c : cases) {
    // The size limit is passed explicitly only to reach the protocol-level argument.
    EXPECT_EQ(mqtt::decode_next(c.input, mqtt::kMaxPacketBytes, 4).status, c.level4) << c.what;
    EXPECT_EQ(mqtt::decode_next(c.input, mqtt::kMaxPacketBytes, 3).status, c.level3) << c.what;
  }
}

TEST(MqttCodec, IncompleteInputAsksForMore) {
  // A QoS 1 PUBLISH: remaining length 7 = 2 + 1 for the topic, 2 for the id and 2 for the payload.
  const std::string whole = bytes({0x32, 0x07, 0, 1, 'a', 0, 9, 'h', 'i'});
  // Every proper prefix, including the empty one, must ask for more and never be called malformed.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_EQ(mqtt::decode_next(whole.substr(0, n)).status, DecodeStatus::kIncomplete) << n;
  }
  // A multi-byte length that has not fully arrived is incomplete, not malformed.
  EXPECT_EQ(mqtt::decode_next(bytes({0x30, 0x80})).status, DecodeStatus::kIncomplete);
  // 0x80 0x01 is a finished length of 128, but the body has not arrived yet.
  EXPECT_EQ(mqtt::decode_next(bytes({0x30, 0x80, 0x01})).status, DecodeStatus::kIncomplete);
}

TEST(MqttCodec, ValidPacketsTable) {
  // PUBLISH QoS 1, DUP and retain, followed by the next packet's first byte. The decoded
  // views point into the input, so it must outlive them.
  const std::string publish_bytes = bytes({0x3B, 0x07, 0, 1, 'a', 0x12, 0x34, 'h', 'i', 0xC0});
  // 0x3B is PUBLISH with flags 1011: DUP, QoS 1 and retain.
  auto r = mqtt::decode_next(publish_bytes);
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  // 9, not 10: the trailing 0xC0 belongs to the next packet and must be left unconsumed.
  EXPECT_EQ(r.consumed, 9u);
  // ASSERT above guards this: std::get would throw if the variant held another packet type.
  const auto& publish = std::get<mqtt::Publish>(r.packet);
  EXPECT_TRUE(publish.dup);
  EXPECT_TRUE(publish.retain);
  EXPECT_EQ(publish.qos, 1);
  EXPECT_EQ(publish.topic, "a");
  EXPECT_EQ(publish.packet_id, 0x1234);
  EXPECT_EQ(publish.payload, "hi");

  // A two-byte remaining length: 200 bytes of payload.
  std::string big = bytes({0x30, 0xCB, 0x01, 0, 1, 't'}) + std::string(200, 'x');
  // 0xCB 0x01 gives 75 + 1×128 = 203 = 2 + 1 for topic "t", plus 200 payload bytes, with no packet
  // id at QoS 0.
  r = mqtt::decode_next(big);
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  EXPECT_EQ(std::get<mqtt::Publish>(r.packet).payload.size(), 200u);

  // CONNECT with will, user name and password; and a 3.1 "MQIsdp" CONNECT.
  r = mqtt::decode_next(connect_bytes(
      "MQTT", 4, 0xF6, text("cid") + text("w/t") + text("bye") + text("user") + text("pw")));
  // Flags 0xF6 = 1111 0110: user name, password, will retain, will QoS 2, will flag and clean
  // session. The payload follows the order client id, will topic, will message, user, password.
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  const auto& connect = std::get<mqtt::Connect>(r.packet);
  EXPECT_TRUE(connect.supported_protocol);
  EXPECT_TRUE(connect.clean_session);
  EXPECT_EQ(connect.keep_alive, 60);
  EXPECT_EQ(connect.client_id, "cid");
  EXPECT_TRUE(connect.has_will);
  EXPECT_EQ(connect.will_qos, 2);
  EXPECT_TRUE(connect.will_retain);
  EXPECT_EQ(connect.will_topic, "w/t");
  EXPECT_EQ(connect.will_payload, "bye");
  EXPECT_EQ(connect.user_name, "user");
  EXPECT_EQ(connect.password, "pw");
  // The MQTT 3.1 name and level 3 are also accepted as supported.
  r = mqtt::decode_next(connect_bytes("MQIsdp", 3, 0x02, text("old")));
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  EXPECT_TRUE(std::get<mqtt::Connect>(r.packet).supported_protocol);

  // Unknown protocol level or name: decoded as far as name and level, for CONNACK 1 or a close.
  r = mqtt::decode_next(connect_bytes("MQTT", 5, 0x02, text("c")));
  // Level 5 still decodes to kComplete; only supported_protocol is false, and the level is kept
  // for the reply.
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  EXPECT_FALSE(std::get<mqtt::Connect>(r.packet).supported_protocol);
  EXPECT_EQ(std::get<mqtt::Connect>(r.packet).protocol_level, 5);

  // Remaining length 12 = 2 for id 7, 2 + 3 + 1 for "a/b" at QoS 1, and 2 + 1 + 1 for "#" at QoS
  // 2.
  r = mqtt::decode_next(bytes({0x82, 0x0C, 0, 7, 0, 3, 'a', '/', 'b', 1, 0, 1, '#', 2}));
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  const auto& subscribe = std::get<mqtt::Subscribe>(r.packet);
  EXPECT_EQ(subscribe.packet_id, 7);
  ASSERT_EQ(subscribe.filters.size(), 2u);
  EXPECT_EQ(subscribe.filters[0], (std::pair<std::string, std::uint8_t>("a/b", 1)));
  EXPECT_EQ(subscribe.filters[1], (std::pair<std::string, std::uint8_t>("#", 2)));

  // PUBREL with its 0010 flags comes back as an Ack tagged kPubrel, not as its own type.
  r = mqtt::decode_next(bytes({0x62, 0x02, 0, 5}));
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  EXPECT_EQ(std::get<mqtt::Ack>(r.packet).type, mqtt::PacketType::kPubrel);
  EXPECT_EQ(std::get<mqtt::Ack>(r.packet).packet_id, 5);

  // A packet with no body, such as DISCONNECT, comes back as Bare holding only its type.
  r = mqtt::decode_next(bytes({0xE0, 0x00}));
  ASSERT_EQ(r.status, DecodeStatus::kComplete);
  EXPECT_EQ(std::get<mqtt::Bare>(r.packet).type, mqtt::PacketType::kDisconnect);
}

// The acknowledgement shortcut takes exactly the four-byte acknowledgements a client sends and
// agrees with the decoder on them; anything else it leaves to the decoder.
TEST(MqttCodec, AcknowledgementShortcutTakesOnlyWholeClientAcknowledgements) {
  struct Case {
    std::string input;
    bool taken;
  };
  // Only complete four-byte PUBACK, PUBREC, PUBREL and PUBCOMP qualify. Trailing bytes after the
  // four are allowed, but a different length, reserved flags or a server-only type is refused.
  const Case cases[] = {
      {bytes({0x40, 2, 0x12, 0x34}), true},  // PUBACK
      {bytes({0x50, 2, 0, 1, 0x40}), true},  // PUBREC, the next packet's start after it
      {bytes({0x62, 2, 0xFF, 0xFF}), true},  // PUBREL with its required flags
      {bytes({0x70, 2, 0, 0}), true},        // PUBCOMP, id 0 as the decoder takes it
      {bytes({0x40, 2, 0}), false},          // incomplete
      {bytes({0x40, 3, 0, 1, 0}), false},    // another length
      {bytes({0x60, 2, 0, 1}), false},       // PUBREL flags of MQTT 3.1: the decoder decides
      {bytes({0x42, 2, 0, 1}), false},       // reserved flags
      {bytes({0xB0, 2, 0, 1}), false},       // UNSUBACK, which only a server sends
      {bytes({0x30, 2, 0, 0}), false},       // not an acknowledgement
  };
  for (const Case& c : cases) {
    // A taken shortcut is cross-checked below: decode_next must consume the same 4 bytes and give
    // the same type and id.
    const auto ack = mqtt::decode_ack(c.input);
    EXPECT_EQ(ack.has_value(), c.taken) << testing::PrintToString(c.input);
    if (!ack) continue;
    const auto r = mqtt::decode_next(c.input);
    ASSERT_EQ(r.status, DecodeStatus::kComplete);
    EXPECT_EQ(r.consumed, 4u);
    EXPECT_EQ(std::get<mqtt::Ack>(r.packet).type, ack->type);
    EXPECT_EQ(std::get<mqtt::Ack>(r.packet).packet_id, ack->packet_id);
  }
}

TEST(MqttCodec, EncodedPacketsAreExactAndDecodeAgain) {
  // Connack's first field lands in the 0x01 byte and its second is the return code.
  EXPECT_EQ(mqtt::encode(mqtt::Connack{true, 0}), bytes({0x20, 0x02, 0x01, 0x00}));
  EXPECT_EQ(mqtt::encode(mqtt::Connack{false, 4}), bytes({0x20, 0x02, 0x00, 0x04}));
  EXPECT_EQ(mqtt::encode(mqtt::Ack{mqtt::PacketType::kPuback, 0x0102}), bytes({0x40, 2, 1, 2}));
  EXPECT_EQ(mqtt::encode(mqtt::Ack{mqtt::PacketType::kPubrel, 3}), bytes({0x62, 2, 0, 3}));
  EXPECT_EQ(mqtt::encode(mqtt::Bare{mqtt::PacketType::kPingresp}), bytes({0xD0, 0x00}));
  // Id 9 plus three return codes gives a remaining length of 5.
  EXPECT_EQ(mqtt::encode(mqtt::Suback{9, {0, 2, 0x80}}), bytes({0x90, 5, 0, 9, 0, 2, 0x80}));

  // Remaining lengths at the edges of 1, 2 and 3 length bytes.
  for (std::size_t payload : {0u, 123u, 124u, 16379u, 16380u, 70000u}) {
    mqtt::Publish publish;
    publish.qos = 1;
    publish.packet_id = 77;
    publish.topic = "t";
    const std::string body(payload, 'p');
    publish.payload = body;
    const std::string wire = mqtt::encode(publish);
    const auto r = mqtt::decode_next(wire);
    ASSERT_EQ(r.status, DecodeStatus::kComplete) << payload;
    EXPECT_EQ(r.consumed, wire.size());
    EXPECT_EQ(std::get<mqtt::Publish>(r.packet).payload.size(), payload);
    // Remaining length = 2 + 1 for topic "t", 2 for the id, and the payload. Payload 123 gives
    // 128, the first two-byte length, and 16379 gives 16384, the first three-byte one; 70000 gives
    // 70005.
    EXPECT_EQ(wire.size(), mqtt::fixed_header_size(2 + 1 + 2 + payload) + 5 + payload);
  }
}

}  // namespace
