// Stream-event endpoints. Variables come from the request body only. Values are JSON-escaped in
// the payload, and a name that cannot be part of an MQTT topic name counts as missing. The reply is
// "ok" whatever publishing gave, since a media server takes any other status as a refusal to play.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_topic.h"
#include "publisher/mqtt_publisher.h"
#include "web/form_vars.h"
#include "api/media_fleet.h"
#include "api/stream_events.h"
#include "api/stream_admission.h"

#include "api/reply_time_histogram.h"
#include "streams/stream_registry.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

// Buffer capacities: a decoded value must leave room for its terminating NUL.
constexpr std::size_t kNameCapacity = 100;
constexpr std::size_t kStopNameCapacity = 101;
constexpr std::size_t kClientIdCapacity = 100;
constexpr std::size_t kCallCapacity = 100;
constexpr std::size_t kTcUrlCapacity = 255;
constexpr std::size_t kTopicCapacity = 256;
constexpr std::size_t kKeyCapacity = 201;

constexpr std::size_t kAppCapacity = 100;
constexpr std::size_t kAddrCapacity = 255;  // a relay's is <host:port>/<app>/<name>
constexpr std::size_t kFlashverCapacity = 100;
constexpr std::size_t kTimeCapacity = 16;

// One form variable read into its zeroed fixed-size buffer. The buffer's text is used whatever
// the lookup gave: empty when absent, the part decoded so far when malformed or too long.
template <std::size_t Capacity>
struct FormVar {
  char buffer[Capacity] = {};
  int length;

  FormVar(const HttpRequest& request, std::string_view name)
      : length(get_http_var(request.body, name, buffer)) {}

  bool present() const { return length >= 1; }
  std::string_view text() const { return std::string_view(buffer, std::strlen(buffer)); }
};

// A stream name counts only when it was read and can be the last level of a topic name: no
// wildcard character, no NUL or other control character, well-formed UTF-8.
template <std::size_t Capacity>
bool usable_name(const FormVar<Capacity>& name) {
  if (!name.present()) return false;
  const std::string_view decoded(name.buffer, static_cast<std::size_t>(name.length));
  return decoded.find_first_of("+#") == std::string_view::npos &&
         !contains_control_character(decoded) && mqtt::valid_utf8(decoded);
}

// Joins fixed pieces and JSON-escaped values, in order: piece, value, piece, value, ...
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
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The payload of play and notice: a first key written without blanks around its colon, then
// the name and the client id, two blanks after each comma and a blank after the closing brace.
Payload leading_key_payload(std::string_view first_key, std::string_view first_value,
                            std::string_view name, std::string_view client_id) {
  Payload payload;
  payload.piece("{\"").piece(first_key).piece("\":\"").value(first_value).piece("\", ");
  payload.piece(" \"name\" : \"").value(name).piece("\", ");
  payload.piece(" \"clientid\" : \"").value(client_id).piece("\"} ");
  return payload;
}

// Publishes on the topic prefix followed by the name ("rtmp/play/" and abc: "rtmp/play/abc").
void publish_event(MqttPublisher& publisher, const char* topic_prefix, std::string_view name,
                   std::string_view payload) {
  char topic[kTopicCapacity] = {};
  std::snprintf(topic, sizeof topic, "%s%.*s", topic_prefix, static_cast<int>(name.size()),
                name.data());
  publisher.publish(topic, payload.data(), static_cast<int>(payload.size()));
}

constexpr const char* kAdmissionPrefix = "rtmp/admission/";

// Adds the time from construction to destruction (the whole handler) to the histogram.
class ReplyTimer {
 public:
  explicit ReplyTimer(ReplyTimeHistogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ReplyTimer() {
    histogram_.add(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  ReplyTimer(const ReplyTimer&) = delete;
  ReplyTimer& operator=(const ReplyTimer&) = delete;

 private:
  ReplyTimeHistogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool StreamEvents::refused(ApiReply& reply, StreamRoute route, std::string_view call,
                           const char* topic_prefix, std::string_view name) const {
  if (!call_fits_route(route, call)) {
    reply.send_message(400, "[call] belongs to another endpoint");
    return true;
  }
  // The checks the broker makes on a client's PUBLISH: an event it would refuse must not reach
  // the publishing queue, where it would be sent again and again.
  for (const char* prefix : {topic_prefix, admission_ != nullptr ? kAdmissionPrefix : nullptr}) {
    if (prefix == nullptr) continue;
    std::string topic = prefix;
    topic += name;
    if (!mqtt::valid_topic_name(topic) || !topic_limits_.topic_within(topic)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "[name] makes a topic the broker refuses: at most %zu bytes and %zu levels "
                    "(mqtt_max_topic_length, mqtt_max_topic_levels)",
                    topic_limits_.max_topic_length, topic_limits_.max_topic_levels);
      reply.send_message(400, text);
      return true;
    }
  }
  return false;
}

void StreamEvents::record(StreamRoute route, const HttpRequest& request, std::string_view name,
                          std::string_view client_id, std::string_view tcurl, std::string_view call,
                          std::int64_t key_id, const AdmissionDecision* refused) {
  const FormVar<kAppCapacity> app(request, "app");
  const FormVar<kAddrCapacity> addr(request, "addr");
  const FormVar<kFlashverCapacity> flashver(request, "flashver");
  const FormVar<kTimeCapacity> time(request, "time");  // update callbacks: seconds on
  StreamEventFields fields;
  fields.route = route;
  fields.call = call;
  fields.name = name;
  fields.client_id = client_id;
  fields.tcurl = tcurl;
  fields.app = app.text();
  fields.addr = addr.text();
  fields.caller = request.remote_address;
  fields.flashver = flashver.text();
  fields.key_id = key_id;
  if (time.present()) fields.elapsed = std::strtod(time.buffer, nullptr);
  if (refused != nullptr)
    return registry_.record_refused(fields, refused->reason, wall_clock_seconds());
  registry_.record(fields, wall_clock_seconds());
  if (fleet_ != nullptr) fleet_->save_live_set();
}

void StreamEvents::play(ApiReply reply, const HttpRequest& request) {
  const ReplyTimer timer(reply_times_);
  const FormVar<kTcUrlCapacity> tcurl(request, "tcurl");
  const FormVar<kNameCapacity> name(request, "name");
  const FormVar<kClientIdCapacity> client_id(request, "clientid");
  if (!usable_name(name)) return reply.send_message(400, "[name] not allow empty");
  // Without a tcurl the client id may be missing too; with one it is required.
  if (tcurl.present() && !client_id.present()) {
    return reply.send_message(400, "[clientid] not allow empty");
  }
  const FormVar<kCallCapacity> call(request, "call");
  if (refused(reply, StreamRoute::play, call.text(), "rtmp/play/", name.text())) return;
  publish_event(publisher_, "rtmp/play/", name.text(),
                leading_key_payload("tcurl", tcurl.text(), name.text(), client_id.text()).text());
  if (admission_ != nullptr &&
      classify_stream_event(StreamRoute::play, call.text()) == StreamEventKind::play) {
    answer(reply, admission_->play(name.text(), tcurl.text()));
  } else {
    reply.send_message(200, "ok");
  }
  record(StreamRoute::play, request, name.text(), client_id.text(), tcurl.text(), call.text());
}

void StreamEvents::done(ApiReply reply, const HttpRequest& request) {
  const ReplyTimer timer(reply_times_);
  const FormVar<kNameCapacity> name(request, "name");
  const FormVar<kClientIdCapacity> client_id(request, "clientid");
  if (!usable_name(name) || !client_id.present()) {
    return reply.send_message(400, "[name] and [clientid] not allow empty");
  }
  const FormVar<kCallCapacity> call(request, "call");
  if (refused(reply, StreamRoute::done, call.text(), "rtmp/done/", name.text())) return;
  Payload payload;
  payload.piece(" {\"name\" : \"").value(name.text()).piece("\",");
  payload.piece(" \"clientid\" : \"").value(client_id.text()).piece("\"} ");
  publish_event(publisher_, "rtmp/done/", name.text(), payload.text());
  reply.send_message(200, "ok");
  const FormVar<kTcUrlCapacity> tcurl(request, "tcurl");
  record(StreamRoute::done, request, name.text(), client_id.text(), tcurl.text(), call.text());
}

void StreamEvents::stop(ApiReply reply, const HttpRequest& request) {
  const ReplyTimer timer(reply_times_);
  const FormVar<kStopNameCapacity> name(request, "name");
  if (!usable_name(name)) return reply.send_message(400, "[name] not allow empty");
  const FormVar<kCallCapacity> call(request, "call");
  if (refused(reply, StreamRoute::stop, call.text(), "rtmp/stop/", name.text())) return;
  Payload payload;
  payload.piece(" {\"name\" : \"").value(name.text()).piece("\"}");
  publish_event(publisher_, "rtmp/stop/", name.text(), payload.text());
  reply.send_message(200, "ok");
  const FormVar<kClientIdCapacity> client_id(request, "clientid");
  const FormVar<kTcUrlCapacity> tcurl(request, "tcurl");
  record(StreamRoute::stop, request, name.text(), client_id.text(), tcurl.text(), call.text());
}

void StreamEvents::notice(ApiReply reply, const HttpRequest& request) {
  const ReplyTimer timer(reply_times_);
  const FormVar<kCallCapacity> call(request, "call");
  const FormVar<kNameCapacity> name(request, "name");
  const FormVar<kClientIdCapacity> client_id(request, "clientid");
  if (!call.present() || !usable_name(name) || !client_id.present()) {
    return reply.send_message(400, "[call],[name],[clientid] not allow empty");
  }
  if (refused(reply, StreamRoute::notice, call.text(), "rtmp/notice/", name.text())) return;
  publish_event(publisher_, "rtmp/notice/", name.text(),
                leading_key_payload("call", call.text(), name.text(), client_id.text()).text());
  const FormVar<kTcUrlCapacity> tcurl(request, "tcurl");
  std::int64_t key_id = 0;
  if (admission_ != nullptr && call.text() == "publish") {
    // The publish URL's query ("rtmp://host/app/name?key=...") arrives among the form fields.
    const FormVar<kKeyCapacity> key(request, "key");
    const FormVar<kTcUrlCapacity> addr(request, "addr");
    const AdmissionDecision decision =
        admission_->publish(name.text(), key.text(), tcurl.text(), client_id.text(), addr.text());
    answer(reply, decision);
    if (decision.status == 403) {  // never on air: logged as refused, the stream untouched
      return record(StreamRoute::notice, request, name.text(), client_id.text(), tcurl.text(),
                    call.text(), 0, &decision);
    }
    key_id = decision.key_id;
  } else {
    reply.send_message(200, "ok");
  }
  record(StreamRoute::notice, request, name.text(), client_id.text(), tcurl.text(), call.text(),
         key_id);
}

void StreamEvents::answer(ApiReply& reply, const AdmissionDecision& decision) {
  const std::string payload = admission_json(decision);
  publish_event(publisher_, kAdmissionPrefix, decision.name, payload);
  if (decision.status == 302) return reply.send(redirect_reply(decision.location, "redirect"));
  if (decision.status == 403) return reply.send_message(403, decision.reason);
  reply.send_message(200, "ok");
}

}  // namespace veltrane
