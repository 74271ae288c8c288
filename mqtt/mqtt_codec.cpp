// MQTT packet codec: a bounds-checked reader over one packet's bytes and one decoder and one
// encoder per packet type.
#include "mqtt/mqtt_codec.h"

#include <cstring>

namespace veltrane {

namespace mqtt {

namespace {

// Reads fields from the variable header and payload of one packet; every read checks the end.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& value) {
    if (bytes_.size() - pos_ < 1) return false;
    value = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& value) {
    if (bytes_.size() - pos_ < 2) return false;
    value = static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes_[pos_]) << 8) |
                                       static_cast<std::uint8_t>(bytes_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  // A length-prefixed field (text or binary).
  bool field(std::string_view& value) {
    std::uint16_t length = 0;
    if (!u16(length) || bytes_.size() - pos_ < length) return false;
    value = bytes_.substr(pos_, length);
    pos_ += length;
    return true;
  }
  std::string_view rest() {
    std::string_view tail = bytes_.substr(pos_);
    pos_ = bytes_.size();
    return tail;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The flags that each packet type must carry in the low nibble of its first byte. MQTT 3.1
// (level 3) leaves them free on PUBREL, SUBSCRIBE and UNSUBSCRIBE: its clients set QoS 1 there,
// and DUP on a PUBREL sent again.
bool flags_allowed(PacketType type, std::uint8_t flags, std::uint8_t protocol_level) {
  switch (type) {
    case PacketType::kPublish:
      return true;  // checked by the PUBLISH decoder
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return protocol_level == 3 || flags == 0x2;
    default:
      return flags == 0;
  }
}

// Reads the protocol name and level first. Any other pair than "MQTT" 4 or "MQIsdp" 3 returns
// kComplete with supported_protocol false and the rest of the body unread, so the caller decides
// how to answer it. Otherwise the connect flags are unpacked by bit: 0x01 reserved, 0x02 clean
// session, 0x04 will, bits 3 and 4 will QoS, 0x20 will retain, 0x40 password, 0x80 user name. For
// example, 0xC2 means user name, password and clean session. Fields then follow in that order, and
// any byte left after them makes the packet malformed.
DecodeStatus decode_connect(FieldReader& in, Connect& out) {
  std::string_view name;
  if (!in.field(name) || !in.u8(out.protocol_level)) return DecodeStatus::kMalformed;
  out.protocol_name.assign(name);
  out.supported_protocol =
      (name == "MQTT" && out.protocol_level == 4) || (name == "MQIsdp" && out.protocol_level == 3);
  if (!out.supported_protocol) return DecodeStatus::kComplete;

  std::uint8_t flags = 0;
  if (!in.u8(flags) || !in.u16(out.keep_alive)) return DecodeStatus::kMalformed;
  const bool reserved = flags & 0x01;
  out.clean_session = flags & 0x02;
  out.has_will = flags & 0x04;
  out.will_qos = (flags >> 3) & 0x03;
  out.will_retain = flags & 0x20;
  const bool has_password = flags & 0x40;
  const bool has_user = flags & 0x80;
  // A set reserved bit, a will QoS of 3, will QoS or retain without a will, or a password without
  // a user name all reject the packet before any payload is read.
  if (reserved || out.will_qos == 3) return DecodeStatus::kMalformed;
  if (!out.has_will && (out.will_qos != 0 || out.will_retain)) return DecodeStatus::kMalformed;
  if (has_password && !has_user) return DecodeStatus::kMalformed;

  std::string_view text;
  if (!in.field(text)) return DecodeStatus::kMalformed;
  if (!valid_utf8(text)) return DecodeStatus::kInvalidUtf8;
  out.client_id.assign(text);
  if (out.has_will) {
    std::string_view payload;
    if (!in.field(text) || !in.field(payload)) return DecodeStatus::kMalformed;
    if (!valid_utf8(text)) return DecodeStatus::kInvalidUtf8;
    if (text.empty() || text.find_first_of("+#") != std::string_view::npos) {
      return DecodeStatus::kInvalidTopic;
    }
    out.will_topic.assign(text);
    out.will_payload.assign(payload);
  }
  if (has_user) {
    if (!in.field(text)) return DecodeStatus::kMalformed;
    if (!valid_utf8(text)) return DecodeStatus::kInvalidUtf8;
    out.user_name.emplace(text);
  }
  // The password is binary, so unlike the other text fields it gets no UTF-8 check; the will
  // payload, too, is taken as it comes.
  if (has_password) {
    if (!in.field(text)) return DecodeStatus::kMalformed;
    out.password.emplace(text);
  }
  return in.at_end() ? DecodeStatus::kComplete : DecodeStatus::kMalformed;
}

// flags is the low nibble of the first byte. For example, 0xB (from a first byte of 0x3B) gives
// dup 1, QoS (0xB >> 1) & 3 = 1, and retain 1. The topic and payload stay views into the caller's
// bytes.
DecodeStatus decode_publish(std::uint8_t flags, FieldReader& in, Publish& out) {
  out.dup = flags & 0x08;
  out.qos = (flags >> 1) & 0x03;
  out.retain = flags & 0x01;
  if (out.qos == 3) return DecodeStatus::kReservedFlags;
  if (out.qos == 0 && out.dup) return DecodeStatus::kReservedFlags;
  if (!in.field(out.topic)) return DecodeStatus::kMalformed;
  // The packet identifier is read before the topic's UTF-8 check, so a truncated packet reports
  // kMalformed even when its topic is also bad text.
  if (out.qos > 0 && (!in.u16(out.packet_id) || out.packet_id == 0)) {
    return DecodeStatus::kMalformed;
  }
  if (!valid_utf8(out.topic)) return DecodeStatus::kInvalidUtf8;
  if (out.topic.empty() || out.topic.find_first_of("+#") != std::string_view::npos) {
    return DecodeStatus::kInvalidTopic;
  }
  // Everything after the header fields is payload, and it may be empty.
  out.payload = in.rest();
  return DecodeStatus::kComplete;
}

// Each entry is a length-prefixed filter plus one requested-QoS byte of at most 2. Filters are
// only checked as UTF-8 here, not for wildcard placement. A packet with no entries is malformed.
DecodeStatus decode_subscribe(FieldReader& in, Subscribe& out) {
  if (!in.u16(out.packet_id) || out.packet_id == 0) return DecodeStatus::kMalformed;
  while (!in.at_end()) {
    std::string_view filter;
    std::uint8_t qos = 0;
    if (!in.field(filter) || !in.u8(qos) || qos > 2) return DecodeStatus::kMalformed;
    if (!valid_utf8(filter)) return DecodeStatus::kInvalidUtf8;
    out.filters.emplace_back(std::string(filter), qos);
  }
  return out.filters.empty() ? DecodeStatus::kMalformed : DecodeStatus::kComplete;
}

DecodeStatus decode_unsubscribe(FieldReader& in, Unsubscribe& out) {
  if (!in.u16(out.packet_id) || out.packet_id == 0) return DecodeStatus::kMalformed;
  while (!in.at_end()) {
    std::string_view filter;
    if (!in.field(filter)) return DecodeStatus::kMalformed;
    if (!valid_utf8(filter)) return DecodeStatus::kInvalidUtf8;
    out.filters.emplace_back(filter);
  }
  return out.filters.empty() ? DecodeStatus::kMalformed : DecodeStatus::kComplete;
}

// The packet identifier may be 0 here. Every byte after it is one return code, and at least one is
// required.
DecodeStatus decode_suback(FieldReader& in, Suback& out) {
  if (!in.u16(out.packet_id)) return DecodeStatus::kMalformed;
  for (char code : in.rest()) out.return_codes.push_back(static_cast<std::uint8_t>(code));
  return out.return_codes.empty() ? DecodeStatus::kMalformed : DecodeStatus::kComplete;
}

DecodeStatus decode_body(PacketType type, std::uint8_t flags, std::string_view body,
                         Packet& packet) {
  FieldReader in(body);
  switch (type) {
    case PacketType::kConnect:
      return decode_connect(in, packet.emplace<Connect>());
    case PacketType::kConnack: {
      Connack& out = packet.emplace<Connack>();
      std::uint8_t ack_flags = 0;
      // CONNACK's body is exactly two bytes, and only bit 0 of the acknowledge flags may be set.
      if (!in.u8(ack_flags) || !in.u8(out.return_code) || !in.at_end() || (ack_flags & 0xFE)) {
        return DecodeStatus::kMalformed;
      }
      out.session_present = ack_flags & 1;
      return DecodeStatus::kComplete;
    }
    case PacketType::kPublish:
      return decode_publish(flags, in, packet.emplace<Publish>());
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      Ack& out = packet.emplace<Ack>();
      out.type = type;
      // Each acknowledgement body is exactly the two-byte identifier. Bare packets, below, must
      // have an empty body.
      return in.u16(out.packet_id) && in.at_end() ? DecodeStatus::kComplete
                                                  : DecodeStatus::kMalformed;
    }
    case PacketType::kSubscribe:
      return decode_subscribe(in, packet.emplace<Subscribe>());
    case PacketType::kSuback:
      return decode_suback(in, packet.emplace<Suback>());
    case PacketType::kUnsubscribe:
      return decode_unsubscribe(in, packet.emplace<Unsubscribe>());
    case PacketType::kPingreq:
    case PacketType::kPingresp:
    case PacketType::kDisconnect:
      packet.emplace<Bare>().type = type;
      return in.at_end() ? DecodeStatus::kComplete : DecodeStatus::kMalformed;
  }
  // Reached only for a type value that the switch does not name; decode_next already turns away 0
  // and 15.
  return DecodeStatus::kUnknownType;
}

}  // namespace

// Checks run in this order: the type nibble, the flags for that type, the remaining length, the
// size limit, presence of the whole packet, and then the body. A default result is kIncomplete
// with consumed 0, which is what an empty input or a partly received header gets.
DecodeResult decode_next(std::string_view bytes, std::size_t max_packet_bytes,
                         std::uint8_t protocol_level) {
  DecodeResult result;
  if (bytes.empty()) return result;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  const std::uint8_t type_number = first >> 4;
  if (type_number == 0 || type_number == 15) {
    result.status = DecodeStatus::kUnknownType;
    return result;
  }
  const auto type = static_cast<PacketType>(type_number);
  if (!flags_allowed(type, first & 0x0F, protocol_level)) {
    result.status = DecodeStatus::kReservedFlags;
    return result;
  }
  // Remaining length: up to four bytes of seven bits each, least significant first.
  std::size_t remaining = 0;
  std::size_t header = 1;
  // Each length byte adds seven bits, least significant first. For example, 0xC1 0x02 gives 0x41 +
  // (2 << 7) = 321, with header ending at 3. A continuation bit still set on the fourth length
  // byte (header == 5) is malformed.
  for (int shift = 0;; shift += 7) {
    if (header >= bytes.size()) return result;  // incomplete
    const auto digit = static_cast<std::uint8_t>(bytes[header++]);
    remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
    if (!(digit & 0x80)) break;
    if (header == 5) {
      result.status = DecodeStatus::kMalformed;
      return result;
    }
  }
  // The limit is checked as soon as the length is known, so an oversized packet is refused without
  // waiting for its body to arrive.
  if (header + remaining > max_packet_bytes) {
    result.status = DecodeStatus::kTooLarge;
    return result;
  }
  if (bytes.size() - header < remaining) return result;  // incomplete
  // consumed is set before the body is decoded, so a malformed or invalid body still reports how
  // many bytes the packet spans.
  result.consumed = header + remaining;
  result.status = decode_body(type, first & 0x0F, bytes.substr(header, remaining), result.packet);
  return result;
}

std::optional<Ack> decode_ack(std::string_view bytes) {
  // Byte 1 must be a remaining length of exactly 2, so the packet is always four bytes; any bytes
  // after them belong to the next packet. A packet identifier of 0 is passed through.
  if (bytes.size() < 4 || bytes[1] != 2) return std::nullopt;
  // PUBACK, PUBREC and PUBCOMP with no flags, PUBREL with its 0x2.
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  if (first != 0x40 && first != 0x50 && first != 0x62 && first != 0x70) return std::nullopt;
  return Ack{static_cast<PacketType>(first >> 4),
             static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[2]) << 8) |
                                        static_cast<std::uint8_t>(bytes[3]))};
}

// Two bytes for lengths up to 127, plus one for each further seven bits. For example, 127 gives 2,
// 128 gives 3, 16384 gives 4 and 2,097,152 gives 5. These match what append_fixed_header writes.
std::size_t fixed_header_size(std::size_t remaining_length) {
  std::size_t size = 2;
  while (remaining_length >= 128) {
    remaining_length >>= 7;
    ++size;
  }
  return size;
}

void append_fixed_header(std::string& out, std::uint8_t first_byte, std::size_t remaining_length) {
  out.push_back(static_cast<char>(first_byte));
  // do-while, so a remaining length of 0 still writes one 0x00 length byte. For example, 321
  // becomes 0xC1 0x02.
  do {
    auto digit = static_cast<std::uint8_t>(remaining_length & 0x7F);
    remaining_length >>= 7;
    if (remaining_length > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (remaining_length > 0);
}

// Big-endian, as every MQTT two-byte integer is.
void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A two-byte big-endian length, then the bytes themselves.
void append_text(std::string& out, std::string_view text) {
  append_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

namespace {

// The type goes in the high nibble and the flags in the low one; for example, SUBSCRIBE with 0x2
// gives 0x82.
std::uint8_t first_byte(PacketType type, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(type) << 4) | flags);
}

std::string with_header(std::uint8_t first, const std::string& body) {
  std::string out;
  // Reserving the exact total means the header and body are written without a reallocation.
  out.reserve(fixed_header_size(body.size()) + body.size());
  append_fixed_header(out, first, body.size());
  out += body;
  return out;
}

}  // namespace

Connect client_connect(const std::string& client_id, bool clean_session, std::uint16_t keep_alive) {
  Connect packet;
  packet.protocol_name = "MQTT";
  packet.protocol_level = 4;
  packet.clean_session = clean_session;
  packet.keep_alive = keep_alive;
  packet.client_id = client_id;
  return packet;
}

// Packs the same flag bits that decode_connect unpacks, with reserved bit 0 left clear, then
// writes the fields in the order decode_connect reads them.
std::string encode(const Connect& packet) {
  std::string body;
  append_text(body, packet.protocol_name);
  body.push_back(static_cast<char>(packet.protocol_level));
  std::uint8_t flags = 0;
  if (packet.clean_session) flags |= 0x02;
  if (packet.has_will) {
    flags |= 0x04 | static_cast<std::uint8_t>(packet.will_qos << 3);
    if (packet.will_retain) flags |= 0x20;
  }
  if (packet.password) flags |= 0x40;
  if (packet.user_name) flags |= 0x80;
  body.push_back(static_cast<char>(flags));
  append_u16(body, packet.keep_alive);
  append_text(body, packet.client_id);
  if (packet.has_will) {
    append_text(body, packet.will_topic);
    append_text(body, packet.will_payload);
  }
  if (packet.user_name) append_text(body, *packet.user_name);
  if (packet.password) append_text(body, *packet.password);
  return with_header(first_byte(PacketType::kConnect), body);
}

std::string encode(const Connack& packet) {
  std::string out;
  // CONNACK's remaining length is always 2, so the result is four bytes.
  append_fixed_header(out, first_byte(PacketType::kConnack), 2);
  out.push_back(packet.session_present ? 1 : 0);
  out.push_back(static_cast<char>(packet.return_code));
  return out;
}

// Computes the remaining length the same way write_publish_head does, then drops the payload. For
// example, topic "a/b" at QoS 1 with 200 payload bytes gives remaining 2 + 3 + 2 + 200 = 207 and a
// three-byte fixed header, so the head is 3 + 207 - 200 = 10 bytes.
std::size_t publish_head_size(const Publish& packet) {
  const std::size_t remaining =
      2 + packet.topic.size() + (packet.qos > 0 ? 2 : 0) + packet.payload.size();
  return fixed_header_size(remaining) + remaining - packet.payload.size();
}

char* write_publish_head(char* out, const Publish& packet) {
  const std::size_t remaining =
      2 + packet.topic.size() + (packet.qos > 0 ? 2 : 0) + packet.payload.size();
  *out++ = static_cast<char>(0x30 | (packet.dup ? 0x08 : 0) | (packet.qos << 1) |
                             (packet.retain ? 0x01 : 0));
  std::size_t length = remaining;
  do {
    auto digit = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    if (length > 0) digit |= 0x80;
    *out++ = static_cast<char>(digit);
  } while (length > 0);
  *out++ = static_cast<char>(packet.topic.size() >> 8);
  *out++ = static_cast<char>(packet.topic.size() & 0xFF);
  // memcpy with a null pointer is undefined even for zero bytes, and an empty view may have null
  // data, hence the guard here and before the payload copy.
  if (!packet.topic.empty()) std::memcpy(out, packet.topic.data(), packet.topic.size());
  out += packet.topic.size();
  if (packet.qos > 0) {
    *out++ = static_cast<char>(packet.packet_id >> 8);
    *out++ = static_cast<char>(packet.packet_id & 0xFF);
  }
  return out;
}

std::string encode(const Publish& packet) {
  // The string is sized exactly up front, so the head is written in place through data() and the
  // payload goes right after it.
  std::string out(publish_head_size(packet) + packet.payload.size(), '\0');
  char* const end = write_publish_head(out.data(), packet);
  if (!packet.payload.empty()) std::memcpy(end, packet.payload.data(), packet.payload.size());
  return out;
}

std::string encode(const Ack& packet) {
  std::string out;
  // PUBREL carries the flags 0x2, and the other acknowledgements carry none; these are the bytes
  // decode_ack accepts and the level-4 rule in flags_allowed requires.
  append_fixed_header(out, first_byte(packet.type, packet.type == PacketType::kPubrel ? 0x2 : 0),
                      2);
  append_u16(out, packet.packet_id);
  return out;
}

std::string encode(const Subscribe& packet) {
  std::string body;
  append_u16(body, packet.packet_id);
  for (const auto& [filter, qos] : packet.filters) {
    append_text(body, filter);
    body.push_back(static_cast<char>(qos));
  }
  // SUBSCRIBE and UNSUBSCRIBE are sent with the 0x2 flags that level 4 requires.
  return with_header(first_byte(PacketType::kSubscribe, 0x2), body);
}

std::string encode(const Suback& packet) {
  std::string body;
  append_u16(body, packet.packet_id);
  for (std::uint8_t code : packet.return_codes) body.push_back(static_cast<char>(code));
  return with_header(first_byte(PacketType::kSuback), body);
}

std::string encode(const Unsubscribe& packet) {
  std::string body;
  append_u16(body, packet.packet_id);
  for (const auto& filter : packet.filters) append_text(body, filter);
  return with_header(first_byte(PacketType::kUnsubscribe, 0x2), body);
}

std::string encode(const Bare& packet) {
  std::string out;
  // Two bytes: the type in the high nibble and a zero remaining length.
  append_fixed_header(out, first_byte(packet.type), 0);
  return out;
}

// Walks the text one code point at a time. An ASCII byte advances by one. A lead byte 110xxxxx,
// 1110xxxx or 11110xxx announces 1, 2 or 3 continuation bytes of the form 10xxxxxx; any other lead
// byte, including a stray continuation byte, fails.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    // Only a literal zero byte is caught here; multi-byte encodings of U+0000 are overlong and
    // fail the minimum check below.
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Fewer than extra bytes remain after the lead byte, so the sequence is cut off.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace mqtt

}  // namespace veltrane
