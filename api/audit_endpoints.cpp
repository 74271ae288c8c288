// The audit log's page and export.
#include "api/audit_endpoints.h"

#include "api/form_fields.h"
#include "web/json_text.h"
#include "users/audit_log.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// The JSON lines reply: each entry one line, "application/x-ndjson".
constexpr std::string_view kJsonLinesHeader =
    "HTTP/1.1 200 OK\r\ncontent-type:application/x-ndjson; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";

}  // namespace

// Builds one object with JsonText, turning the millisecond count time_ms into an ISO 8601 UTC
// string; the same text serves as an element of a page and as one export line.
std::string audit_entry_json(const AuditEntry& e) {
  JsonText json;
  json.begin_object()
      .integer("id", e.id)
      .string("time", iso8601_utc(e.time_ms))
      .string("actor", e.actor)
      .string("address", e.address)
      .string("action", e.action)
      .string("object", e.object)
      .string("result", e.result)
      .end_object();
  return json.text();
}

void AuditEndpoints::list(ApiReply reply, const HttpRequest& request) {
  AuditLog::Filter filter;
  char text[101] = {};
  // The buffer holds 100 bytes plus the terminator; a result below -1 means the value did not fit,
  // while -1 leaves the buffer zeroed, so a missing q filters on nothing.
  if (get_http_var(request.query_string, "q", text) < -1) {
    return reply.send_message(400, "q has at most 100 bytes");
  }
  filter.text = text;
  char action[41] = {};
  if (get_http_var(request.query_string, "action", action) < -1) {
    return reply.send_message(400, "action has at most 40 bytes");
  }
  filter.action = action;
  // Absent values default to before 0 and limit 100; limit must lie in 1..kMaxPage (1000), so
  // limit=0 or limit=5000 ends in 400.
  const auto before = number_field(request.query_string, "before", 0, 0, INT64_MAX);
  const auto limit = number_field(request.query_string, "limit", 100, 1, kMaxPage);
  if (!before || !limit) return reply.send_message(400, "before or limit out of range");
  filter.before_id = *before;
  filter.limit = *limit;
  std::string body = "{\"data\":[";
  bool first = true;
  for (const AuditEntry& e : log_.list(filter)) {
    if (!first) body += ',';
    first = false;
    body += audit_entry_json(e);
  }
  // count and capacity describe the whole log, not this page, so the page's own length is only the
  // length of the data array.
  body += "],\"count\":" + std::to_string(log_.count());
  body += ",\"capacity\":" + std::to_string(log_.capacity()) + ",\"message\": \"ok\"}";
  reply.send(api_reply(kHeaderBlock200, body));
}

void AuditEndpoints::export_lines(ApiReply reply, const HttpRequest& request) {
  // With no limit a page takes kMaxExportLines (100000) entries, the most allowed; with no after
  // it starts from 0.
  const auto after = number_field(request.query_string, "after", 0, 0, INT64_MAX);
  const auto limit =
      number_field(request.query_string, "limit", kMaxExportLines, 1, kMaxExportLines);
  if (!after || !limit) return reply.send_message(400, "after or limit out of range");
  std::string body;
  // Each entry ends with its own newline, so an empty result sends an empty body and every page
  // ends on a whole line.
  for (const AuditEntry& e : log_.since(*after, *limit)) {
    body += audit_entry_json(e);
    body += '\n';
  }
  reply.send(api_reply(kJsonLinesHeader, body));
}

}  // namespace veltrane
