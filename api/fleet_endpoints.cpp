// The fleet's endpoints: JSON views of the servers and one stream, and the control calls.
#include "api/fleet_endpoints.h"

#include "api/stream_key_store.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "access/login_session_table.h"
#include "users/audit_log.h"
#include "web/json_text.h"
#include "api/hub_views.h"
#include "api/media_fleet.h"
#include "api/stream_admission.h"
#include "common/log.h"
#include "common/text_util.h"
#include "fleet/media_poller.h"
#include "streams/stream_registry.h"
#include "users/stream_key_db.h"
#include "web/form_vars.h"

namespace veltrane {

namespace {

// A query value in a control URL: unreserved bytes as they are, the rest %XX.
std::string url_encoded(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, "");
  return out;
}

// The control call that drops the publisher (client_id empty) or one client of a stream.
std::string drop_url(std::string_view control_url, std::string_view app, std::string_view name,
                     std::string_view client_id) {
  // Builds, for example, "<control>/drop/client?app=live&name=a%20b&clientid=42" for a viewer, or
  // ".../drop/publisher?app=live&name=a%20b" when client_id is empty.
  std::string url(control_url);
  url += client_id.empty() ? "/drop/publisher?app=" : "/drop/client?app=";
  url += url_encoded(app);
  url += "&name=" + url_encoded(name);
  if (!client_id.empty()) url += "&clientid=" + url_encoded(client_id);
  return url;
}

// Always the 200 header block; refusals go out through send_message.
void send_json(ApiReply& reply, const JsonText& json) {
  reply.send(api_reply(kHeaderBlock200, json.text()));
}

// A form or query field into a string; empty when absent or malformed.
template <std::size_t Capacity>
std::string field(std::string_view form, std::string_view name) {
  // Capacity includes the terminator; any result from get_http_var below one gives an empty
  // string, so an absent field and an empty one look the same to callers.
  char buffer[Capacity] = {};
  return get_http_var(form, name, buffer) >= 1 ? std::string(buffer) : std::string();
}

}  // namespace

// Returns one finished JSON object per registered server, and adds to up and unreachable rather
// than setting them, so callers must start both at zero.
std::vector<std::string> media_server_entries(const StreamRegistry& registry, double now,
                                              std::int64_t& up, std::int64_t& unreachable) {
  struct Tally {
    std::int64_t streams = 0, relays = 0, viewers = 0;
  };
  // std::less<> allows lookups by a view without building a key; tallies for places whose server
  // is not registered are counted but never shown.
  std::map<std::string, Tally, std::less<>> tallies;
  registry.for_each_stream([&](const StreamRecord& r) {
    for (const StreamPlace& p : r.places) {
      Tally& t = tallies[p.server];
      // Only places on air and not stale are counted, relay places as relays and the rest as
      // streams; viewers are added whatever the place's state.
      if (p.on_air && !p.stale) ++(p.role == StreamRole::relay ? t.relays : t.streams);
      t.viewers += static_cast<std::int64_t>(p.viewer_count());
    }
  });
  std::vector<std::string> entries;
  entries.reserve(registry.servers().size());
  for (const auto& [id, s] : registry.servers()) {
    const ServerState state = registry.server_state(s, now);
    up += state == ServerState::up ? 1 : 0;
    unreachable += state == ServerState::unreachable ? 1 : 0;
    // A registered server with no place gets all-zero counts.
    const Tally t = tallies.contains(id) ? tallies.find(id)->second : Tally{};
    JsonText json;
    json.begin_object()
        .string("id", s.id)
        .string("name", s.name)
        .boolean("declared", s.declared)
        .string("state", server_state_name(state))
        .string("caller", s.caller)
        .number("last_callback", s.last_callback)
        .number("last_poll", s.last_poll)
        .string("poll_error", s.poll_error)
        .boolean("polled", !s.stats_url.empty())
        .boolean("control", !s.control_url.empty())
        .boolean("updates", s.sends_updates)
        .integer("streams", t.streams)
        .integer("relays", t.relays)
        .integer("viewers", t.viewers)
        .integer("bw_in", static_cast<std::int64_t>(s.bw_in))
        .integer("bw_out", static_cast<std::int64_t>(s.bw_out))
        .integer("bytes_in", static_cast<std::int64_t>(s.bytes_in))
        .integer("bytes_out", static_cast<std::int64_t>(s.bytes_out))
        .end_object();
    entries.push_back(json.text());
  }
  return entries;
}

void FleetEndpoints::servers(ApiReply reply, const HttpRequest&) {
  std::int64_t up = 0, unreachable = 0;
  JsonText json;
  json.begin_object()
      .number("poll_interval", fleet_.poll_interval_seconds())
      .begin_array("servers");
  for (const std::string& entry :
       media_server_entries(registry_, wall_seconds(), up, unreachable)) {
    // Each entry is already a complete object, so it goes into the array as raw text.
    json.raw({}, entry);
  }
  // The other hubs' servers follow, each marked with its hub.
  if (hub_views_ != nullptr) hub_views_->write_servers(json);
  json.end_array().integer("up", up).integer("unreachable", unreachable).end_object();
  send_json(reply, json);
}

void FleetEndpoints::stream(ApiReply reply, const HttpRequest& request) {
  const std::string name = field<101>(request.query_string, "name");
  const StreamRecord* r = registry_.find(name);
  // Unknown names, including an absent name that reads as empty, get a 404.
  if (r == nullptr) return reply.send_message(404, "no such stream");
  JsonText json;
  json.begin_object().string("name", r->name).string("state", state_name(r->state));
  json.begin_array("viewers");
  std::size_t listed = 0;
  for (const StreamPlace& p : r->places) {
    for (const auto& [id, v] : p.viewers) {
      // Relay viewers are skipped before listed is counted, so only real viewers count towards
      // kMaxViewersListed; past that bound the rest are skipped, but the loop still runs over
      // them.
      if (v.relay || listed++ >= kMaxViewersListed) continue;
      json.begin_object()
          .string("server", p.server)
          .string("clientid", id)
          .string("addr", v.addr)
          .number("since", v.since)
          .boolean("stale", p.stale)
          .end_object();
    }
  }
  json.end_array().begin_array("events");
  const auto& log = registry_.events();
  std::size_t shown = 0;
  // Walks the log from newest to oldest and keeps the first 20 events that match this stream, so
  // the newest comes first here, unlike /api/events.
  for (auto it = log.rbegin(); it != log.rend() && shown < 20; ++it) {
    if (it->name != name) continue;
    ++shown;
    json.begin_object()
        .number("time", it->time)
        .string("call", it->call)
        .string("kind", kind_name(it->kind))
        .string("server", it->server)
        .string("clientid", it->client_id)
        .string("refused", it->refused)
        .end_object();
  }
  json.end_array().begin_array("decisions");
  // Without an admission log the "decisions" array is sent empty.
  if (admission_ != nullptr) {
    shown = 0;
    for (auto it = admission_->log().rbegin(); it != admission_->log().rend() && shown < 20; ++it) {
      if (it->name != name) continue;
      ++shown;
      json.begin_object()
          .integer("at", it->at)
          .string("call", it->call)
          .string("server", it->server)
          .integer("status", it->status)
          .string("reason", it->reason)
          .end_object();
    }
  }
  json.end_array().end_object();
  send_json(reply, json);
}

void FleetEndpoints::drop(ApiReply reply, const HttpRequest& request, const CallerLogin& caller) {
  const std::string name = field<101>(request.body, "name");
  const std::string server = field<256>(request.body, "server");
  const std::string client_id = field<101>(request.body, "clientid");
  const StreamRecord* r = registry_.find(name);
  const StreamPlace* place = r == nullptr ? nullptr : r->place(server);
  // A missing stream and a stream that is not on that server both give the same 400.
  if (place == nullptr) return reply.send_message(400, "no such stream on that server");
  const MediaServerStatus* s = registry_.server(server);
  if (s == nullptr || s->control_url.empty()) {
    return reply.send_message(400, "no control address declared for " + server);
  }
  // An empty clientid means the publisher, so only a named viewer has to be present on this place.
  if (!client_id.empty() && !place->viewers.contains(client_id)) {
    return reply.send_message(400, "no such viewer");
  }
  const std::string what = client_id.empty() ? "the publisher" : "viewer " + client_id;
  const std::string url = drop_url(s->control_url, place->app, name, client_id);
  // The executor is taken before the reply is moved away; the reply then lives in a shared_ptr so
  // that the completion can own it beyond this call.
  const auto web = reply.web_executor();
  auto held = std::make_shared<ApiReply>(std::move(reply));
  fleet_.control(
      url,
      [this, held, user = caller.who.user, actor = caller.who.actor(),
       address = request.remote_address, what, name, server](FetchResult result) {
        const std::string object = what + " of stream " + name + " on " + server;
        if (!result.ok) {
          audit_.record(actor, address, "stream_drop", object, "not confirmed: " + result.error);
          return held->send_message(500, "the media server did not confirm: " + result.error);
        }
        // Only the exact body "0" counts as nothing dropped; any other body is taken as success.
        if (result.body == "0") {  // the control page answers how many it dropped
          audit_.record(actor, address, "stream_drop", object, "no such client");
          return held->send_message(400, "the media server had no such client");
        }
        // Each outcome is written to the audit log before the reply is sent; only success also
        // goes to the notice log.
        audit_.record(actor, address, "stream_drop", object, "ok");
        log_line(LogLevel::notice, LogArea::api, "%s dropped %s of stream %s on %s",
                 log_safe(user).c_str(), log_safe(what).c_str(), log_safe(name).c_str(),
                 log_safe(server).c_str());
        held->send_message(200, "ok");
      },
      web);
}

void FleetEndpoints::cut_key(ApiReply reply, const HttpRequest& request,
                             const CallerLogin& caller) {
  // Without the key store there is no key to disable, so this gives a 400 before the form is read.
  if (keys_ == nullptr) return reply.send_message(400, "the store is not open");
  const std::string id_text = field<24>(request.body, "id");
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The whole field must be a positive number: "", "0", "-3" and "12a" all give "no such key".
  if (error != std::errc() || end != id_text.data() + id_text.size() || id <= 0) {
    return reply.send_message(400, "no such key");
  }
  // Three steps chained through callbacks: fetch the key, store it as disabled, then cut its
  // streams; a failed fetch or update ends the chain with a 400, before any stream is dropped.
  keys_->get(std::move(reply), id,
             [this, id, who = caller.who, address = request.remote_address](
                 ApiReply found, std::optional<StreamKey> key) {
               if (!key) return found.send_message(400, "no such key");
               key->enabled = false;
               keys_->update(std::move(found), *key,
                             [this, id, who, address, key = *key](ApiReply answer, bool updated) {
                               if (!updated) return answer.send_message(400, "no such key");
                               cut_streams(std::move(answer), id, key, who, address);
                             });
             });
}

void FleetEndpoints::cut_streams(ApiReply reply, std::int64_t id, const StreamKey& key,
                                 const ApiCaller& who, const std::string& address) {
  // Every place on air that this key's publish put there, dropped through its server.
  std::vector<std::string> urls;
  std::string cut;
  registry_.for_each_stream([&](const StreamRecord& r) {
    for (const StreamPlace& p : r.places) {
      // Only origin places on air that were published with this key are cut; the relays fed from
      // them are not addressed here.
      if (!p.on_air || p.role != StreamRole::origin || p.key_id != id) continue;
      const MediaServerStatus* s = registry_.server(p.server);
      // A place on a server that has no control address is skipped silently and is left out of
      // both the count and the list.
      if (s == nullptr || s->control_url.empty()) continue;
      urls.push_back(drop_url(s->control_url, p.app, r.name, {}));
      // Builds "a on s1, b on s2" for the log and audit lines.
      cut += (cut.empty() ? "" : ", ") + r.name + " on " + p.server;
    }
  });
  log_line(LogLevel::notice, LogArea::api, "%s disabled stream key %lld and cut %zu stream(s)%s%s",
           log_safe(who.user).c_str(), static_cast<long long>(id), urls.size(),
           cut.empty() ? "" : ": ", log_safe(cut).c_str());
  audit_.record(who.actor(), address, "stream_key_cut",
                "stream key " + std::to_string(id) + " (" + key.label + "), " +
                    std::to_string(urls.size()) + " stream(s)" + (cut.empty() ? "" : ": ") + cut,
                "ok");
  // With nothing to cut, the reply is sent at once; the key is already stored as disabled.
  if (urls.empty()) return reply.send_message(200, "ok");
  // One reply once every call has answered.
  struct Pending {
    ApiReply reply;
    std::size_t left;
    std::string failures;
  };
  // All completions share one Pending: left counts the calls still outstanding, and failures
  // collects their errors, joined by "; ".
  auto pending = std::make_shared<Pending>(Pending{std::move(reply), urls.size(), {}});
  const auto web = pending->reply.web_executor();
  for (const std::string& url : urls) {
    fleet_.control(
        url,
        [pending](FetchResult result) {
          if (!result.ok)
            pending->failures += (pending->failures.empty() ? "" : "; ") + result.error;
          // Only the completion that brings left to zero sends the reply, so one reply is sent
          // however many calls were made.
          if (--pending->left > 0) return;
          if (pending->failures.empty()) return pending->reply.send_message(200, "ok");
          // This message says that the key is disabled even when some drops were not confirmed,
          // because the update has already been stored.
          pending->reply.send_message(
              500, "key disabled; the media server did not confirm: " + pending->failures);
        },
        web);
  }
}

}  // namespace veltrane
