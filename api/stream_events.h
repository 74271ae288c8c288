// Stream-event endpoints: a media server reports play, done, stop and notice events as form
// posts; each accepted event is republished once as a small JSON text on "rtmp/<event>/<name>".
// They need nothing but the publisher. Owned by HubApi; runs on the web thread.
#pragma once

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class MqttPublisher;

class StreamEvents {
 public:
  explicit StreamEvents(MqttPublisher& publisher) : publisher_(publisher) {}

  void play(ApiReply reply, const HttpRequest& request);
  void done(ApiReply reply, const HttpRequest& request);
  void stop(ApiReply reply, const HttpRequest& request);
  void notice(ApiReply reply, const HttpRequest& request);

 private:
  MqttPublisher& publisher_;
};

}  // namespace veltrane
