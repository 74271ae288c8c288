// Stream key endpoints: create, list, update, delete, and the decision log.
#include "api/stream_key_endpoints.h"

#include <string>

#include "access/login_session_table.h"
#include "api/form_fields.h"
#include "api/stream_admission.h"
#include "api/stream_key_store.h"
#include "common/text_util.h"
#include "users/audit_log.h"
#include "users/stream_key_db.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// Answered both when id or enabled fails to parse and when the form asks for no change at all.
constexpr const char* kNeedsIdAndChange = "id and enabled (0 or 1) needed";
constexpr const char* kExpiryPast = "expires_at lies in the past";

// An expiry that is set and already reached: such a key could never admit anyone.
bool expiry_past(std::int64_t expires_at) {
  // A zero expiry never counts as past, so 0 means the key does not expire. With now = 1000, an
  // expires_at of 1000 or 900 is past, but 1001 is not.
  return expires_at > 0 && expires_at <= StreamAdmission::system_seconds();
}

// Label and names are escaped because they are free text. The numbers go in raw and enabled as a
// JSON boolean, e.g.
// {"id":7,"label":"cam","names":"a,b","max_publishers":1,"enabled":true,"expires_at":0,"created_at":1000}.
std::string key_json(const StreamKey& key) {
  std::string out = "{\"id\":" + std::to_string(key.id) + ",\"label\":\"";
  append_json_escaped(out, key.label);
  out += "\",\"names\":\"";
  append_json_escaped(out, key.names);
  out += "\",\"max_publishers\":" + std::to_string(key.max_publishers);
  out += ",\"enabled\":";
  out += key.enabled ? "true" : "false";
  out += ",\"expires_at\":" + std::to_string(key.expires_at);
  out += ",\"created_at\":" + std::to_string(key.created_at) + "}";
  return out;
}

}  // namespace

// The audit object describes the key as the caller left it, e.g. "stream key 7 (cam: a,b,
// disabled)"; ", disabled" appears only for a disabled key.
void StreamKeyEndpoints::record(const ApiCaller& caller, const std::string& address,
                                std::string_view action, const StreamKey& key) {
  audit_.record(caller.actor(), address, action,
                "stream key " + std::to_string(key.id) + " (" + key.label + ": " + key.names +
                    (key.enabled ? "" : ", disabled") + ")",
                "ok");
}

void StreamKeyEndpoints::create(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  char names[501] = {};
  // A field that is missing or empty (length below 1) is refused, as is text that fails
  // plain_text.
  if (get_http_var(request.body, "names", names) < 1 || !plain_text(names)) {
    return reply.send_message(400, "names not allow empty");
  }
  char label[101] = {};
  if (get_http_var(request.body, "label", label) < -1 || !plain_text(label)) {
    return reply.send_message(400, "label too long");
  }
  // A missing max_publishers means 1 and a missing expires_at means 0 (no expiry). A value outside
  // its range leaves the optional empty, which is answered with 400 below.
  const auto max_publishers = number_field(request.body, "max_publishers", 1, 1, 100);
  const auto expires_at = number_field(request.body, "expires_at", 0, 0, 253402300799);
  if (!max_publishers || !expires_at) {
    return reply.send_message(400, "max_publishers or expires_at out of range");
  }
  if (expiry_past(*expires_at)) return reply.send_message(400, kExpiryPast);
  // With a shared store this callback runs later on the web thread, so the caller and address are
  // captured by value rather than read from the request.
  keys_.create(std::move(reply), label, names, static_cast<int>(*max_publishers), *expires_at,
               StreamAdmission::system_seconds(),
               [this, who = caller.who, address = request.remote_address](
                   ApiReply answer, std::optional<std::pair<std::string, StreamKey>> made) {
                 if (!made) return answer.send_message(400, "the store refused the key");
                 record(who, address, "stream_key_create", made->second);
                 // made->first is the key's text. This reply is the only place it is returned;
                 // key_json never writes it.
                 std::string body =
                     "{\"message\": \"ok\",\"key\":\"" + made->first + "\",\"data\":";
                 body += key_json(made->second);
                 body += "}";
                 answer.send(api_reply(kHeaderBlock200, body));
               });
}

void StreamKeyEndpoints::list(ApiReply reply, const HttpRequest&) {
  // The reply is a JSON array of key_json objects, in the order the store returns them.
  keys_.list(std::move(reply), [](ApiReply answer, std::vector<StreamKey> keys) {
    std::string body = "{\"data\":[";
    bool first = true;
    for (const StreamKey& key : keys) {
      if (!first) body += ',';
      first = false;
      body += key_json(key);
    }
    body += "],\"message\": \"ok\"}";
    answer.send(api_reply(kHeaderBlock200, body));
  });
}

void StreamKeyEndpoints::update(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  // Every field but id is optional: the key keeps what the form leaves out.
  const auto id = number_field(request.body, "id", 0, 1, INT64_MAX);
  // -1 is the default for a field the form leaves out, and the later checks treat any negative
  // value as "keep what the key has".
  const auto enabled = number_field(request.body, "enabled", -1, 0, 1);
  const auto max_publishers = number_field(request.body, "max_publishers", -1, 1, 100);
  const auto expires_at = number_field(request.body, "expires_at", -1, 0, 253402300799);
  char names[501] = {};
  const int names_length = get_http_var(request.body, "names", names);
  char label[101] = {};
  const int label_length = get_http_var(request.body, "label", label);
  // The default id is 0, which stands for no id given.
  if (!id || *id == 0 || !enabled) return reply.send_message(400, kNeedsIdAndChange);
  if (!max_publishers || !expires_at) {
    return reply.send_message(400, "max_publishers or expires_at out of range");
  }
  // A names length of 0 is refused, and so is any length below -1. A length of -1 counts as left
  // out and keeps the key's names.
  if (names_length == 0 || names_length < -1 || !plain_text(names)) {
    return reply.send_message(400, "names not allow empty");
  }
  if (label_length < -1 || !plain_text(label)) return reply.send_message(400, "label too long");
  if (expiry_past(*expires_at)) return reply.send_message(400, kExpiryPast);
  // A form with only an id, e.g. "id=3", leaves every value negative and is refused rather than
  // rewriting the key unchanged.
  if (*enabled < 0 && *max_publishers < 0 && *expires_at < 0 && names_length < 0 &&
      label_length < 0) {
    return reply.send_message(400, kNeedsIdAndChange);
  }
  // What the form changes, applied to the key as the store has it.
  auto change = [enabled = *enabled, max_publishers = *max_publishers, expires_at = *expires_at,
                 names = names_length > 0 ? std::optional<std::string>(names) : std::nullopt,
                 label = label_length >= 0 ? std::optional<std::string>(label)
                                           : std::nullopt](StreamKey& key) {
    if (enabled >= 0) key.enabled = enabled == 1;
    if (max_publishers >= 0) key.max_publishers = static_cast<int>(max_publishers);
    if (expires_at >= 0) key.expires_at = expires_at;
    if (names) key.names = *names;
    if (label) key.label = *label;
  };
  // The change is applied in two store calls, get and then update. Only the fields the form gave
  // are overwritten on the stored copy, so the update writes back a whole key.
  keys_.get(std::move(reply), *id,
            [this, change, who = caller.who, address = request.remote_address](
                ApiReply found, std::optional<StreamKey> key) {
              if (!key) return found.send_message(400, "no such key");
              change(*key);
              keys_.update(std::move(found), *key,
                           [this, key = *key, who, address](ApiReply answer, bool updated) {
                             // The key can disappear between get and update, so a false result is
                             // also answered "no such key".
                             if (!updated) return answer.send_message(400, "no such key");
                             // The audit entry records the key after the change.
                             record(who, address, "stream_key_update", key);
                             answer.send_message(200, "ok");
                           });
            });
}

void StreamKeyEndpoints::remove(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  const auto id = number_field(request.body, "id", 0, 1, INT64_MAX);
  if (!id || *id == 0) return reply.send_message(400, "id needed");
  // The key is fetched first so that the audit entry can describe what was deleted. Remove may
  // still report false if the key went meanwhile.
  keys_.get(std::move(reply), *id,
            [this, id = *id, who = caller.who, address = request.remote_address](
                ApiReply found, std::optional<StreamKey> key) {
              if (!key) return found.send_message(400, "no such key");
              keys_.remove(std::move(found), id,
                           [this, key = *key, who, address](ApiReply answer, bool removed) {
                             if (!removed) return answer.send_message(400, "no such key");
                             record(who, address, "stream_key_delete", key);
                             answer.send_message(200, "ok");
                           });
            });
}

void StreamKeyEndpoints::decisions(ApiReply reply, const HttpRequest& request) {
  // Without a limit the log returns 100 entries, at most 1000. An out-of-range limit leaves the
  // optional empty and yields an empty data array.
  const auto limit = number_field(request.query_string, "limit", 100, 1, 1000);
  std::string body = "{\"data\":[";
  if (admission_ != nullptr && limit) {
    const auto& log = admission_->log();
    const std::size_t count = std::min<std::size_t>(log.size(), static_cast<std::size_t>(*limit));
    bool first = true;
    // Newest first.
    for (std::size_t i = 0; i < count; ++i) {
      if (!first) body += ',';
      first = false;
      // The log is walked from its end. With 5 entries and limit 2, i = 0 and 1 read indexes 4 and
      // 3.
      body += admission_json(log[log.size() - 1 - i]);
    }
  }
  body += "],\"admission\":";
  // "admission" tells the page whether decisions are made at all; data stays empty when they are
  // not.
  body += admission_ != nullptr ? "true" : "false";
  body += ",\"message\": \"ok\"}";
  reply.send(api_reply(kHeaderBlock200, body));
}

}  // namespace veltrane
