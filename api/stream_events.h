// Stream-event endpoints: a media server reports play, done, stop and notice events as form
// posts (their rows in streams/stream_event_table.h); each accepted event is republished once as
// a small JSON text on "rtmp/<event>/<name>".
// Each accepted event is also recorded in the stream registry, and each answer's time in the
// reply-time histogram. Owned by HubApi; runs on the web thread.
#pragma once

#include "broker/broker_limits.h"
#include "streams/stream_event.h"
#include "streams/stream_event_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

#include <cstdint>
#include <string_view>

namespace veltrane {

class MediaFleet;
class MqttPublisher;
class ReplyTimeHistogram;
class SharedAdmission;
class StreamAdmission;
class StreamRegistry;

class StreamEvents {
 public:
  // admission: the publish and play decisions, or nullptr when every stream is let on air.
  // fleet: keeps the publishers on air in the store after each event, or nullptr.
  StreamEvents(MqttPublisher& publisher, StreamRegistry& registry, ReplyTimeHistogram& reply_times,
               StreamAdmission* admission, MediaFleet* fleet = nullptr)
      : publisher_(publisher),
        registry_(registry),
        reply_times_(reply_times),
        admission_(admission),
        fleet_(fleet) {}

  // The topic bounds of the broker the events go to; a name whose topic it would refuse is
  // refused here (400) instead of being published.
  void limit_topics(const mqtt::BrokerLimits& limits) { topic_limits_ = limits; }
  // With the shared store: the publish decisions are made there (admission stays the log).
  void share_admission(SharedAdmission* shared) { shared_ = shared; }

  // One event of that endpoint (its row in the stream-event table): the fields it requires,
  // the topic and payload it is published with, the admission's decision when that is on.
  void take(const StreamEventEndpoint& event, ApiReply reply, const HttpRequest& request);

 private:
  // True after answering 400 when the event cannot be taken: its call belongs to another
  // endpoint, or a topic it would be published on (topic_prefix + name, and the admission
  // decision's) is one the broker refuses.
  bool refused(ApiReply& reply, StreamRoute route, std::string_view call,
               std::string_view topic_prefix, std::string_view name) const;
  // Publishes the decision on "rtmp/admission/<name>" and answers the media server with it.
  void answer(ApiReply& reply, const struct AdmissionDecision& decision);
  // Records the accepted event (its remaining fields read from the request) in the registry;
  // with refused, only logs it with the admission's reason.
  void record(StreamRoute route, const HttpRequest& request, const StreamEventValues& values,
              std::int64_t key_id = 0, const AdmissionDecision* refused = nullptr);
  // The event's fields as owned copies, for a decision that comes back later.
  struct HeldEvent;
  HeldEvent hold(StreamRoute route, const HttpRequest& request, const StreamEventValues& values);
  void record(const HeldEvent& held, std::int64_t key_id, const AdmissionDecision* refused);

  MqttPublisher& publisher_;
  StreamRegistry& registry_;
  ReplyTimeHistogram& reply_times_;
  StreamAdmission* admission_;
  mqtt::BrokerLimits topic_limits_;
  MediaFleet* fleet_;
  SharedAdmission* shared_ = nullptr;
};

}  // namespace veltrane
