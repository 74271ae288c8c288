// Stream key management for administrators: make a key (its text is shown once, in the reply),
// list the keys, change one (enable or disable it, its names, label, limit or expiry), delete one;
// and the log of recent admission decisions.
// Owned by HubApi; runs on the web thread.
#pragma once

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class StreamAdmission;
class StreamKeyDb;

class StreamKeyEndpoints {
 public:
  StreamKeyEndpoints(StreamKeyDb& keys, const StreamAdmission* admission)
      : keys_(keys), admission_(admission) {}

  void create(ApiReply reply, const HttpRequest& request);
  void list(ApiReply reply, const HttpRequest& request);
  void update(ApiReply reply, const HttpRequest& request);
  void remove(ApiReply reply, const HttpRequest& request);
  void decisions(ApiReply reply, const HttpRequest& request);

 private:
  StreamKeyDb& keys_;
  const StreamAdmission* admission_;
};

}  // namespace veltrane
