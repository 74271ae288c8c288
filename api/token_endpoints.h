// API token endpoints: make a token for oneself (from a login session only, with a role no higher
// than one's own, a label and an expiry; the text is in this one reply), list one's own tokens
// (administrators: every token with all=1) with their last use, and revoke one (one's own; an
// administrator's any), which takes effect with the next request. Each change goes to the audit
// log. Owned by HubApi; runs on the web thread.
#pragma once

#include <cstdint>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class ApiTokenDb;
class AuditLog;

class TokenEndpoints {
 public:
  // Expiry: at most this far ahead.
  static constexpr std::int64_t kMaxLifetimeSeconds = 5LL * 366 * 86400;

  TokenEndpoints(ApiTokenDb& tokens, AuditLog& audit) : tokens_(tokens), audit_(audit) {}

  void create(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void list(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  void revoke(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

 private:
  ApiTokenDb& tokens_;
  AuditLog& audit_;
};

}  // namespace veltrane
