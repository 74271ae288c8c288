// Stream-event endpoints: play, done, stop, notice.
#include "web/http_api.h"

// Answers 200 with "ok" at once, whatever the request holds; the other three events reply the same
// way.
void HttpApi::rtmp_play(ApiReply reply, const HttpRequest&, MqttPublisher&) { reply.send_message(200, "ok"); }
void HttpApi::rtmp_done(ApiReply reply, const HttpRequest&, MqttPublisher&) { reply.send_message(200, "ok"); }
void HttpApi::rtmp_stop(ApiReply reply, const HttpRequest&, MqttPublisher&) { reply.send_message(200, "ok"); }
void HttpApi::rtmp_notice(ApiReply reply, const HttpRequest&, MqttPublisher&) { reply.send_message(200, "ok"); }
