// API token endpoints: create, list, revoke.
#include "api/token_endpoints.h"

#include <chrono>
#include <string>

#include "api/form_fields.h"
#include "web/json_text.h"
#include "users/api_token_db.h"
#include "users/audit_log.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// Gives Unix seconds from the system clock. The result serves both as the created time and as the
// base of the expiry window.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes every stored field but the token text, which only create's reply carries.
void write_token(JsonText& json, const ApiToken& t) {
  json.begin_object()
      .integer("id", t.id)
      .string("user", t.user)
      .string("label", t.label)
      .string("role", role_name(t.role))
      .integer("created_at", t.created_at)
      .integer("expires_at", t.expires_at)
      .integer("last_used_at", t.last_used_at)
      .string("last_used_address", t.last_used_address)
      .end_object();
}

// Forms the audit object, e.g. "token 4 (ci, <role>) of alice".
std::string token_object(const ApiToken& t) {
  return "token " + std::to_string(t.id) + " (" + t.label + ", " + std::string(role_name(t.role)) +
         ") of " + t.user;
}

}  // namespace

void TokenEndpoints::create(ApiReply reply, const HttpRequest& request, const CallerLogin& login) {
  const ApiCaller* caller = &login.who;
  // A token cannot make tokens (the row takes none): each traces back to a person signed in.
  char label[101] = {};
  if (get_http_var(request.body, "label", label) < 1 || !plain_text(label)) {
    return reply.send_message(400, "label not allow empty");
  }
  // When no role is given, the caller's own role is used.
  const auto asked = role_field(request.body, caller->role);
  if (!asked) return reply.send_message(400, kBadRole);
  const Role role = *asked;
  // The requested role may equal the caller's role but must not exceed it.
  if (!role_at_least(caller->role, role)) {
    return reply.send_message(403, "a token's role cannot be above your own");
  }
  const std::int64_t now = now_seconds();
  const auto expires_at = number_field(request.body, "expires_at", 0, 0, INT64_MAX);
  // The expiry must satisfy now < expires_at <= now + 158,112,000 (5 × 366 days). Zero, a missing
  // value and one second past the limit are all refused.
  if (!expires_at || *expires_at <= now || *expires_at > now + kMaxLifetimeSeconds) {
    return reply.send_message(400, "expires_at must be in the future, at most 5 years ahead");
  }
  // The per-user cap is checked before the write, against the caller's current count.
  if (tokens_.count_of(caller->user) >= ApiTokenDb::kMaxTokensPerUser) {
    return reply.send_message(400, "too many tokens: revoke one first");
  }
  const auto made = tokens_.create(caller->user, label, role, *expires_at, now);
  if (!made) return reply.send_message(500, "store write failed");
  audit_.record(caller->actor(), request.remote_address, "token_create", token_object(made->second),
                "ok");
  JsonText json;
  // The reply has the shape {"message":"ok","token":"<text>","data":[{...}]}, with the one new
  // token in data.
  json.begin_object().string("message", "ok").string("token", made->first).begin_array("data");
  write_token(json, made->second);
  json.end_array().end_object();
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

void TokenEndpoints::list(ApiReply reply, const HttpRequest& request, const CallerLogin& login) {
  const ApiCaller* caller = &login.who;
  char all[4] = {};
  // Only the exact value "1" asks for every token. Any other value lists only the caller's own.
  const bool every =
      get_http_var(request.query_string, "all", all) >= 1 && std::string_view(all) == "1";
  if (every && caller->role != Role::administrator) return reply.send_message(403, "forbidden");
  JsonText json;
  json.begin_object().begin_array("data");
  // For an administrator asking for all, an empty name is passed in place of the caller's name.
  for (const ApiToken& t : tokens_.list(every ? std::string_view() : caller->user)) {
    write_token(json, t);
  }
  json.end_array().string("message", "ok").end_object();
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

void TokenEndpoints::revoke(ApiReply reply, const HttpRequest& request, const CallerLogin& login) {
  const ApiCaller* caller = &login.who;
  const auto id = number_field(request.body, "id", 0, 1, INT64_MAX);
  if (!id || *id == 0) return reply.send_message(400, "id needed");
  const auto token = tokens_.get(*id);
  // Another user's token is as good as unknown to anyone but an administrator.
  if (!token || (token->user != caller->user && caller->role != Role::administrator)) {
    return reply.send_message(400, "no such token");
  }
  // Remove can still fail if the token went after get, and that gets the same answer as an unknown
  // id.
  if (!tokens_.remove(*id)) return reply.send_message(400, "no such token");
  // The audit entry uses the token as read before removal.
  audit_.record(caller->actor(), request.remote_address, "token_revoke", token_object(*token),
                "ok");
  reply.send_message(200, "ok");
}

}  // namespace veltrane
