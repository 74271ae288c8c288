// The stream events' payloads: fixed pieces and JSON-escaped values, in order.
#include "streams/stream_event_table.h"

#include "common/text_util.h"

namespace veltrane {

namespace {

// Joins fixed pieces and escaped values: piece, value, piece, value, ...
class Payload {
 public:
  Payload& piece(std::string_view text) {
    text_ += text;
    return *this;
  }
  Payload& value(std::string_view text) {
    append_json_escaped(text_, text);
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The payload of play and notice: a first key written without blanks around its colon, then
// the name and the client id, two blanks after each comma and a blank after the closing brace.
std::string leading_key_payload(std::string_view first_key, std::string_view first_value,
                                const StreamEventValues& v) {
  Payload payload;
  payload.piece("{\"").piece(first_key).piece("\":\"").value(first_value).piece("\", ");
  payload.piece(" \"name\" : \"").value(v.name).piece("\", ");
  payload.piece(" \"clientid\" : \"").value(v.client_id).piece("\"} ");
  return payload.take();
}

}  // namespace

std::string play_payload(const StreamEventValues& v) {
  return leading_key_payload("tcurl", v.tcurl, v);
}

// A blank first, one blank after the comma, and after the closing brace.
std::string done_payload(const StreamEventValues& v) {
  Payload payload;
  payload.piece(" {\"name\" : \"").value(v.name).piece("\",");
  payload.piece(" \"clientid\" : \"").value(v.client_id).piece("\"} ");
  return payload.take();
}

// A blank first, none after the closing brace.
std::string stop_payload(const StreamEventValues& v) {
  Payload payload;
  payload.piece(" {\"name\" : \"").value(v.name).piece("\"}");
  return payload.take();
}

std::string notice_payload(const StreamEventValues& v) {
  return leading_key_payload("call", v.call, v);
}

}  // namespace veltrane
