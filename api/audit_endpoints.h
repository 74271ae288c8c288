// The audit log's endpoints (administrators): one page of entries, newest first, with a filter
// (part of any field, an action, older than an id), and the export as JSON lines, oldest first,
// in pages that go on from the last id read. Owned by HubApi; runs on the web thread.
#pragma once

#include <cstdint>
#include <string>

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuditLog;
struct AuditEntry;

// One entry as the API shows it: {"id":..,"time":"<ISO 8601 UTC>","actor":..,"address":..,
// "action":..,"object":..,"result":..}.
std::string audit_entry_json(const AuditEntry& entry);

class AuditEndpoints {
 public:
  static constexpr std::int64_t kMaxPage = 1000;
  static constexpr std::int64_t kMaxExportLines = 100000;

  explicit AuditEndpoints(AuditLog& log) : log_(log) {}

  void list(ApiReply reply, const HttpRequest& request);
  void export_lines(ApiReply reply, const HttpRequest& request);

 private:
  AuditLog& log_;
};

}  // namespace veltrane
