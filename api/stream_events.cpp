// Stream-event endpoints. Variables come from the request body only. Values are JSON-escaped in
// the payload, and a name that cannot be part of an MQTT topic name counts as missing. The reply is
// "ok" whatever publishing gave, since a media server takes any other status as a refusal to play.
#include <algorithm>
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
#include "api/shared_admission.h"
#include "api/stream_admission.h"

#include "api/reply_time_histogram.h"
#include "streams/stream_event_table.h"
#include "streams/stream_registry.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

// The largest capacity of a field (stream_event_table.h).
constexpr std::size_t kFieldBuffer = 256;

// One form variable read into its zeroed buffer, within its field's capacity. The buffer's text is
// used whatever the lookup gave: empty when absent, the part decoded so far when malformed or too
// long.
class FormVar {
 public:
  FormVar(const HttpRequest& request, const StreamEventField& field)
      : length_(get_http_var(request.body, field.name, buffer_,
                             std::min(field.capacity, kFieldBuffer))) {}

  bool present() const { return length_ >= 1; }
  std::string_view text() const { return std::string_view(buffer_, std::strlen(buffer_)); }
  // A stream name counts only when it was read and can be the last level of a topic name: no
  // wildcard character, no NUL or other control character, well-formed UTF-8.
  bool usable_name() const {
    if (!present()) return false;
    const std::string_view decoded(buffer_, static_cast<std::size_t>(length_));
    return decoded.find_first_of("+#") == std::string_view::npos &&
           !contains_control_character(decoded) && mqtt::valid_utf8(decoded);
  }

 private:
  char buffer_[kFieldBuffer] = {};
  int length_;
};

// Publishes on the topic prefix followed by the name ("rtmp/play/" and abc: "rtmp/play/abc").
void publish_event(MqttPublisher& publisher, std::string_view topic_prefix, std::string_view name,
                   std::string_view payload) {
  char topic[kStreamEventTopicCapacity] = {};
  std::snprintf(topic, sizeof topic, "%.*s%.*s", static_cast<int>(topic_prefix.size()),
                topic_prefix.data(), static_cast<int>(name.size()), name.data());
  publisher.publish(topic, payload.data(), static_cast<int>(payload.size()));
}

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
                           std::string_view topic_prefix, std::string_view name) const {
  if (!call_fits_route(route, call)) {
    reply.send_message(400, "[call] belongs to another endpoint");
    return true;
  }
  // The checks the broker makes on a client's PUBLISH: an event it would refuse must not reach
  // the publishing queue, where it would be sent again and again.
  for (const std::string_view prefix :
       {topic_prefix, admission_ != nullptr ? kAdmissionTopicPrefix : std::string_view()}) {
    if (prefix.empty()) continue;
    std::string topic(prefix);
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

struct StreamEvents::HeldEvent {
  StreamRoute route = StreamRoute::notice;
  std::string call, name, client_id, tcurl, app, addr, caller, flashver;
  double elapsed = -1;
};

StreamEvents::HeldEvent StreamEvents::hold(StreamRoute route, const HttpRequest& request,
                                           const StreamEventValues& values) {
  const FormVar time(request, kEventTime);  // update callbacks: seconds on
  HeldEvent held;
  held.route = route;
  held.call = std::string(values.call);
  held.name = std::string(values.name);
  held.client_id = std::string(values.client_id);
  held.tcurl = std::string(values.tcurl);
  held.app = std::string(FormVar(request, kEventApp).text());
  held.addr = std::string(FormVar(request, kEventAddr).text());
  held.caller = request.remote_address;
  held.flashver = std::string(FormVar(request, kEventFlashver).text());
  if (time.present()) held.elapsed = std::strtod(std::string(time.text()).c_str(), nullptr);
  return held;
}

void StreamEvents::record(StreamRoute route, const HttpRequest& request,
                          const StreamEventValues& values, std::int64_t key_id,
                          const AdmissionDecision* refused) {
  record(hold(route, request, values), key_id, refused);
}

void StreamEvents::record(const HeldEvent& held, std::int64_t key_id,
                          const AdmissionDecision* refused) {
  StreamEventFields fields;
  fields.route = held.route;
  fields.call = held.call;
  fields.name = held.name;
  fields.client_id = held.client_id;
  fields.tcurl = held.tcurl;
  fields.app = held.app;
  fields.addr = held.addr;
  fields.caller = held.caller;
  fields.flashver = held.flashver;
  fields.key_id = key_id;
  fields.elapsed = held.elapsed;
  if (refused != nullptr)
    return registry_.record_refused(fields, refused->reason, wall_clock_seconds());
  registry_.record(fields, wall_clock_seconds());
  if (fleet_ != nullptr) fleet_->save_live_set();
}

void StreamEvents::take(const StreamEventEndpoint& event, ApiReply reply,
                        const HttpRequest& request) {
  const ReplyTimer timer(reply_times_);
  const FormVar name(request, *event.name_field);
  const FormVar client_id(request, kEventClientId);
  const FormVar tcurl(request, kEventTcUrl);
  const FormVar call(request, kEventCall);
  for (std::size_t i = 0; i < event.requirement_count; ++i) {
    const EventRequirement& need = event.requirements[i];
    if (need.only_with_tcurl && !tcurl.present()) continue;
    const bool met = need.value == EventValue::name        ? name.usable_name()
                     : need.value == EventValue::client_id ? client_id.present()
                     : need.value == EventValue::tcurl     ? tcurl.present()
                                                           : call.present();
    if (!met) return reply.send_message(400, need.missing);
  }
  const StreamEventValues values{name.text(), client_id.text(), tcurl.text(), call.text()};
  if (refused(reply, event.route, values.call, event.topic_prefix, values.name)) return;
  publish_event(publisher_, event.topic_prefix, values.name, event.payload(values));
  std::int64_t key_id = 0;
  if (admission_ != nullptr && event.admission == EventAdmission::play &&
      classify_stream_event(event.route, values.call) == StreamEventKind::play) {
    answer(reply, admission_->play(values.name, values.tcurl));
  } else if (admission_ != nullptr && event.admission == EventAdmission::publish &&
             values.call == "publish") {
    // The publish URL's query ("rtmp://host/app/name?key=...") arrives among the form fields.
    const FormVar key(request, kEventKey);
    const FormVar addr(request, kEventAddr);
    if (shared_ != nullptr) {
      // Decided in the shared store: the answer and the record follow on the web thread.
      struct Waiting {
        ApiReply reply;
        HeldEvent held;
      };
      auto waiting =
          std::make_shared<Waiting>(Waiting{std::move(reply), hold(event.route, request, values)});
      const auto web = waiting->reply.web_executor();
      shared_->publish(web, values.name, key.text(), values.tcurl, values.client_id, addr.text(),
                       [this, waiting](const AdmissionDecision& decision) {
                         answer(waiting->reply, decision);
                         const bool refused = decision.status == 403;
                         record(waiting->held, refused ? 0 : decision.key_id,
                                refused ? &decision : nullptr);
                       });
      return;
    }
    const AdmissionDecision decision =
        admission_->publish(values.name, key.text(), values.tcurl, values.client_id, addr.text());
    answer(reply, decision);
    if (decision.status == 403) {  // never on air: logged as refused, the stream untouched
      return record(event.route, request, values, 0, &decision);
    }
    key_id = decision.key_id;
  } else {
    const StreamEventKind kind = classify_stream_event(event.route, values.call);
    if (shared_ != nullptr &&
        (kind == StreamEventKind::publish_done || kind == StreamEventKind::done)) {
      shared_->released(reply.web_executor(), values.name, media_server_place(values.tcurl).server,
                        values.client_id);
    }
    reply.send_message(200, "ok");
  }
  record(event.route, request, values, key_id);
}

void StreamEvents::answer(ApiReply& reply, const AdmissionDecision& decision) {
  const std::string payload = admission_json(decision);
  publish_event(publisher_, kAdmissionTopicPrefix, decision.name, payload);
  if (decision.status == 302) return reply.send(redirect_reply(decision.location, "redirect"));
  if (decision.status == 403) return reply.send_message(403, decision.reason);
  reply.send_message(200, "ok");
}

}  // namespace veltrane
