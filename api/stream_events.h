// Stream-event endpoints: a media server reports play, done, stop and notice events as form
// posts; each accepted event is republished once as a small JSON text on "rtmp/<event>/<name>".
// They need nothing but the publisher. Owned by HubApi; runs on the web thread.
#pragma once

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class MqttPublisher;
class StreamAdmission;

class StreamEvents {
 public:
  // admission: the publish and play decisions, or nullptr when every stream is let on air.
  StreamEvents(MqttPublisher& publisher, StreamAdmission* admission)
      : publisher_(publisher), admission_(admission) {}

  void play(ApiReply reply, const HttpRequest& request);
  void done(ApiReply reply, const HttpRequest& request);
  void stop(ApiReply reply, const HttpRequest& request);
  void notice(ApiReply reply, const HttpRequest& request);

 private:
  // Publishes the decision on "rtmp/admission/<name>" and answers the media server with it.
  void answer(ApiReply& reply, const struct AdmissionDecision& decision);

  MqttPublisher& publisher_;
  StreamAdmission* admission_;
};

}  // namespace veltrane
