// MQTT login endpoints: create, list, update, new secret, delete; the broker's snapshot.
#include "api/mqtt_login_endpoints.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "api/route_table.h"
#include "users/audit_log.h"
#include "web/json_text.h"
#include "common/text_util.h"
#include "users/mqtt_login_db.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// The 400 texts for a field that breaks its rule, shared by create and update.
constexpr const char* kBadPatterns =
    "publish and subscribe: topic filters, one a line (with %u and %c), at most 32 of 512 bytes "
    "each";
constexpr const char* kBadName = "name: 1 to 64 letters, digits or . _ - @";
constexpr const char* kBadKind = "kind: media_server, node or person";
constexpr const char* kNoSuchLogin = "no such login";

// Enough for the most patterns the bounds allow, one a line.
constexpr std::size_t kPatternsFieldBytes =
    mqtt::kMaxRightsPatterns * (mqtt::kMaxRightsPatternBytes + 2) + 1;

// Splits on newlines, strips one trailing carriage return per line and drops empty lines; for
// example "a\r\n\nb" gives {"a", "b"}.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A form field read whole into a string: its length as get_http_var gives it (-1 absent, -2
// malformed or over max_bytes).
int text_field(std::string_view form, std::string_view name, std::size_t max_bytes,
               std::string& out) {
  // One byte more than max_bytes leaves room for the terminator; a negative length from
  // get_http_var leaves out empty.
  std::string buffer(max_bytes + 1, '\0');
  const int length = get_http_var(form, name, buffer.data(), buffer.size());
  out.assign(buffer.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
  return length;
}

// The patterns of one field, one a line, blank lines left out, joined again by "\n"; nullopt
// when they break the bounds.
std::optional<std::string> patterns_field(std::string_view form, std::string_view name,
                                          bool& present) {
  std::string text;
  const int length = text_field(form, name, kPatternsFieldBytes, text);
  // Only -1 means absent; an absent field still returns an empty string, and the caller decides
  // whether that clears the row.
  present = length != -1;
  // -2 means malformed or too long, and the whole field is refused.
  if (length < -1) return std::nullopt;
  const std::vector<std::string> lines = lines_of(text);
  // The bound is checked on non-blank lines, so blank lines never count against it.
  if (lines.size() > mqtt::kMaxRightsPatterns) return std::nullopt;
  std::string joined;
  for (const std::string& line : lines) {
    // One invalid pattern refuses the whole field; the returned text holds only the kept lines,
    // joined by a single newline.
    if (!mqtt::valid_rights_pattern(line)) return std::nullopt;
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

std::optional<std::int64_t> id_field(std::string_view form) {
  char text[24] = {};
  // The 24-byte buffer leaves room for the digits of any int64 plus the terminator.
  const int length = get_http_var(form, "id", text);
  if (length < 1) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text, text + length, value);
  // from_chars must consume the whole field and the id must be at least 1; "0", "-3" and "12a" are
  // all refused.
  if (error != std::errc() || end != text + length || value < 1) return std::nullopt;
  return value;
}

// The login as an array element, or as the member key.
void write_login(JsonText& json, const MqttLoginRow& row, std::string_view key = {}) {
  // An empty key makes the object an array element; create and new_secret pass "data" to make it a
  // member.
  json.begin_object(key)
      .integer("id", row.id)
      .string("name", row.name)
      .string("kind", row.kind)
      .string("label", row.label);
  json.begin_array("publish");
  // Patterns are stored newline-joined in the row and sent back as JSON arrays, one string per
  // line.
  for (const std::string& pattern : lines_of(row.publish)) json.string(pattern);
  json.end_array().begin_array("subscribe");
  for (const std::string& pattern : lines_of(row.subscribe)) json.string(pattern);
  json.end_array().integer("revision", row.revision).integer("created_at", row.created_at);
  json.end_object();
}

// The reply of a made login or a new secret: the secret once, and the login's row.
std::string secret_reply(const std::string& secret, const MqttLoginRow& row) {
  JsonText json;
  // The secret appears only in this reply; list and write_login never include it.
  json.begin_object().string("message", "ok").string("secret", secret);
  write_login(json, row, "data");
  json.end_object();
  return json.text();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

std::shared_ptr<const mqtt::StoredLogin> stored_login_of(const MqttLoginRow& row) {
  // Each row becomes a new StoredLogin held as shared const, so copies of the table share the
  // logins rather than copying them.
  auto login = std::make_shared<mqtt::StoredLogin>();
  login->name = row.name;
  login->id = row.id;
  login->revision = row.revision;
  login->digest = row.digest;
  login->publish = lines_of(row.publish);
  login->subscribe = lines_of(row.subscribe);
  return login;
}

}  // namespace

mqtt::LoginTablePtr login_table_of(const std::vector<MqttLoginRow>& rows) {
  auto table = std::make_shared<mqtt::LoginTable>();
  table->reserve(rows.size());
  // The table is keyed by login name.
  for (const MqttLoginRow& row : rows) table->emplace(row.name, stored_login_of(row));
  return table;
}

void MqttLoginEndpoints::configure(std::int64_t max_logins, std::string reserved_name,
                                   std::function<void(mqtt::LoginTablePtr)> publish) {
  max_logins_ = max_logins;
  reserved_name_ = std::move(reserved_name);
  publish_ = std::move(publish);
  // Publishing here gives the broker the stored logins at configure time; publish_change copies
  // *table_, so configure must run before any endpoint that changes a login.
  publish_table(login_table_of(logins_.list()));
}

void MqttLoginEndpoints::publish_table(mqtt::LoginTablePtr table) {
  table_ = std::move(table);
  // count_ mirrors the table's size, which create checks against max_logins_.
  count_.store(static_cast<std::int64_t>(table_->size()), std::memory_order_relaxed);
  if (publish_) publish_(table_);
}

void MqttLoginEndpoints::publish_change(const std::optional<MqttLoginRow>& changed,
                                        const std::string& gone) {
  // A copy of the pointers, not of the logins: the broker may still read the one before.
  auto table = std::make_shared<mqtt::LoginTable>(*table_);
  // The gone name is erased before the changed row is set, and a changed row replaces any entry of
  // the same name.
  if (!gone.empty()) table->erase(gone);
  if (changed) (*table)[changed->name] = stored_login_of(*changed);
  publish_table(std::move(table));
}

namespace {

// Kind, label and the two pattern lists from the form into row; the text of the 400 reply
// when one breaks its rule. Fields left out keep row's value when keep_absent, else are empty
// (kind: required).
const char* read_login_fields(std::string_view form, bool keep_absent, MqttLoginRow& row) {
  char kind[16] = {};
  const int kind_length = get_http_var(form, "kind", kind);
  // Kind is read when present, or always when absent fields are not kept; then it must be
  // non-empty and a valid kind.
  if (kind_length != -1 || !keep_absent) {
    if (kind_length < 1 || !valid_mqtt_login_kind(kind)) return kBadKind;
    row.kind = kind;
  }
  std::string label;
  const int label_length = text_field(form, "label", MqttLoginEndpoints::kMaxLabelBytes, label);
  if (label_length < -1 || contains_control_character(label)) return "label too long";
  // An absent label keeps the row's label on update and clears it on create.
  if (label_length != -1 || !keep_absent) row.label = label;
  bool present = false;
  const auto publish = patterns_field(form, "publish", present);
  if (!publish) return kBadPatterns;
  // present comes from the field just read, so the same flag serves publish and then subscribe.
  if (present || !keep_absent) row.publish = *publish;
  const auto subscribe = patterns_field(form, "subscribe", present);
  if (!subscribe) return kBadPatterns;
  if (present || !keep_absent) row.subscribe = *subscribe;
  return nullptr;
}

}  // namespace

void MqttLoginEndpoints::record(const HttpRequest& request, const CallerLogin& caller,
                                std::string_view action, std::string_view object,
                                std::string_view result) {
  audit_.record(caller.who.actor(), request.remote_address, action, object, result);
}

void MqttLoginEndpoints::answer(ApiReply& reply, const HttpRequest& request,
                                const CallerLogin& caller, std::string_view action,
                                std::string_view object, int status, std::string_view text) {
  // The audit log records "ok" for a 200 and the reply's text otherwise.
  record(request, caller, action, object, status == 200 ? std::string_view("ok") : text);
  reply.send_message(status, text);
}

void MqttLoginEndpoints::create(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  constexpr std::string_view kAction = "mqtt_login_create";
  MqttLoginRow row;
  char name[MqttLoginDb::kMaxNameBytes + 1] = {};
  const int name_length = get_http_var(request.body, "name", name);
  // object is built before the name is checked, so refused requests are still audited with the
  // name as sent, possibly empty.
  const std::string object = "mqtt login " + std::string(name, name_length > 0 ? name_length : 0);
  if (name_length < 1 || !valid_mqtt_login_name(name)) {
    return answer(reply, request, caller, kAction, object, 400, kBadName);
  }
  row.name = name;
  // The reserved name is refused only when one is configured.
  if (!reserved_name_.empty() && row.name == reserved_name_) {
    return answer(reply, request, caller, kAction, object, 400,
                  "that name is the broker's own login (-u)");
  }
  if (const char* problem = read_login_fields(request.body, false, row)) {
    return answer(reply, request, caller, kAction, object, 400, problem);
  }
  // The count comes from the published table and is checked only after the fields are valid.
  if (count() >= max_logins_) {
    return answer(reply, request, caller, kAction, object, 400,
                  "at most " + std::to_string(max_logins_) + " MQTT logins (mqtt_max_logins)");
  }
  // create gives back the new secret and the stored row; nullopt means the name is already taken.
  const auto made = logins_.create(row, now_seconds());
  if (!made) return answer(reply, request, caller, kAction, object, 400, "name taken");
  // The broker gets the new login before the reply is sent.
  publish_change(made->second, {});
  record(request, caller, kAction, object + " (" + row.kind + ")", "ok");
  reply.send(api_reply(kHeaderBlock200, secret_reply(made->first, made->second)));
}

void MqttLoginEndpoints::list(ApiReply reply, const HttpRequest& /*request*/) {
  const std::vector<MqttLoginRow> rows = logins_.list();
  JsonText json;
  json.begin_object().string("message", "ok").integer("max", max_logins_);
  json.begin_array("data");
  for (const MqttLoginRow& row : rows) write_login(json, row);
  json.end_array().end_object();
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

namespace {

// The audit log's object for a login: its name when it exists, else the id asked for.
std::string login_object(const std::optional<MqttLoginRow>& row, std::int64_t id) {
  return row ? "mqtt login " + row->name : "mqtt login id " + std::to_string(id);
}

}  // namespace

void MqttLoginEndpoints::update(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  constexpr std::string_view kAction = "mqtt_login_update";
  const auto id = id_field(request.body);
  if (!id) return answer(reply, request, caller, kAction, "mqtt login", 400, "id needed");
  // The stored row is read first and the form's fields are laid over it, so update changes only
  // the fields the form carries.
  std::optional<MqttLoginRow> row = logins_.get(*id);
  const std::string object = login_object(row, *id);
  if (!row) return answer(reply, request, caller, kAction, object, 400, kNoSuchLogin);
  if (const char* problem = read_login_fields(request.body, true, *row)) {
    return answer(reply, request, caller, kAction, object, 400, problem);
  }
  // The update can still fail if the login is removed between get and update.
  if (!logins_.update(*row))
    return answer(reply, request, caller, kAction, object, 400, kNoSuchLogin);
  publish_change(logins_.get(*id), {});  // with its new revision
  answer(reply, request, caller, kAction, object, 200, "ok");
}

void MqttLoginEndpoints::new_secret(ApiReply reply, const HttpRequest& request,
                                    const CallerLogin& caller) {
  constexpr std::string_view kAction = "mqtt_login_secret";
  const auto id = id_field(request.body);
  if (!id) return answer(reply, request, caller, kAction, "mqtt login", 400, "id needed");
  // The row is read again only when a secret was made, and both must succeed; publishing then
  // hands the broker the row with its new digest.
  const auto secret = logins_.new_secret(*id);
  const auto row = secret ? logins_.get(*id) : std::nullopt;
  if (!row) {
    return answer(reply, request, caller, kAction, login_object(row, *id), 400, kNoSuchLogin);
  }
  publish_change(row, {});
  record(request, caller, kAction, login_object(row, *id), "ok");
  reply.send(api_reply(kHeaderBlock200, secret_reply(*secret, *row)));
}

void MqttLoginEndpoints::remove(ApiReply reply, const HttpRequest& request,
                                const CallerLogin& caller) {
  constexpr std::string_view kAction = "mqtt_login_delete";
  const auto id = id_field(request.body);
  if (!id) return answer(reply, request, caller, kAction, "mqtt login", 400, "id needed");
  const std::optional<MqttLoginRow> row = logins_.get(*id);
  const std::string object = login_object(row, *id);
  // A missing row and a failed delete get the same 400.
  if (!row || !logins_.remove(*id)) {
    return answer(reply, request, caller, kAction, object, 400, kNoSuchLogin);
  }
  // No changed row and the old name erase the login from the broker's table.
  publish_change(std::nullopt, row->name);
  answer(reply, request, caller, kAction, object, 200, "ok");
}

}  // namespace veltrane
