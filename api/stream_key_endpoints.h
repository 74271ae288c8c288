// Stream key management for operators and administrators: make a key (its text is shown once, in
// the reply), list the keys, change one (enable or disable it, its names, label, limit or expiry),
// delete one; and the log of recent admission decisions. Each change goes to the audit log. The
// keys are where StreamKeyStore keeps them (data.db, or the shared store, answered later on the
// web thread). Owned by HubApi; runs on the web thread.
#pragma once

#include <string_view>

#include "api/route_table.h"

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuditLog;
class StreamAdmission;
class StreamKeyStore;
struct StreamKey;

class StreamKeyEndpoints {
 public:
  StreamKeyEndpoints(StreamKeyStore& keys, const StreamAdmission* admission, AuditLog& audit)
      : keys_(keys), admission_(admission), audit_(audit) {}

  void create(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void list(ApiReply reply, const HttpRequest& request);
  void update(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void remove(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void decisions(ApiReply reply, const HttpRequest& request);

 private:
  void record(const ApiCaller& caller, const std::string& address, std::string_view action,
              const StreamKey& key);

  StreamKeyStore& keys_;
  const StreamAdmission* admission_;
  AuditLog& audit_;
};

}  // namespace veltrane
