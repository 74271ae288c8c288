// StreamAdmission: the publish and play decisions and the list of publishers on air.
#include "api/stream_admission.h"

#include "common/text_util.h"
#include "streams/stream_registry.h"
#include "users/stream_key_db.h"

namespace veltrane {

MediaServerPlace media_server_place(std::string_view tcurl) {
  constexpr std::string_view kScheme = "rtmp://";
  MediaServerPlace place;
  if (tcurl.size() <= kScheme.size() || !ascii_iequals(tcurl.substr(0, kScheme.size()), kScheme)) {
    return place;
  }
  std::string_view rest = tcurl.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  place.server = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    place.app = std::string(rest.substr(0, std::min(rest.find('/'), rest.find('?'))));
  }
  // Only what can stand in a URL's authority and path segment, so a redirect built from it
  // cannot carry a line break or a second location.
  for (const std::string* part : {&place.server, &place.app}) {
    for (const char c : *part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
                         c == '[' || c == ']';
      if (!plain) return MediaServerPlace{};
    }
  }
  return place;
}

std::int64_t StreamAdmission::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StreamAdmission::StreamAdmission(StreamKeyDb& keys, const StreamRegistry& registry, WallClock now)
    : keys_(keys), registry_(registry), now_(std::move(now)) {}

std::pair<std::string, std::string> admission_result(const AdmissionDecision& decision) {
  const std::string result = decision.status == 302   ? "redirected"
                             : decision.status == 403 ? "refused"
                                                      : "allowed";
  std::string code;
  if (decision.reason.starts_with("relay from ")) {
    code = "relay";
  } else if (decision.reason.starts_with("live on ")) {
    code = "live_elsewhere";
  } else {
    // The remaining reasons are fixed words: "no key" gives "no_key".
    for (const char c : decision.reason) code += c == ' ' ? '_' : c;
  }
  return {result, code};
}

AdmissionDecision& StreamAdmission::record(AdmissionDecision decision,
                                           std::chrono::steady_clock::time_point started) {
  decision.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  decision.at = now_();
  if (log_.size() == kLogSize) log_.pop_front();
  ++counts_[admission_result(decision)];
  log_.push_back(std::move(decision));
  return log_.back();
}

AdmissionDecision StreamAdmission::publish(std::string_view name, std::string_view key,
                                           std::string_view tcurl, std::string_view /*client_id*/,
                                           std::string_view addr) {
  const auto started = std::chrono::steady_clock::now();
  const MediaServerPlace place = media_server_place(tcurl);
  AdmissionDecision decision;
  decision.call = "publish";
  decision.name = std::string(name);
  decision.server = place.server;
  decision.status = 403;
  if (const StreamRecord* live = registry_.find(name);
      live != nullptr && addr.find('/') != std::string_view::npos) {
    for (const StreamPlace& origin : live->places) {
      if (origin.on_air && !origin.stale && origin.role == StreamRole::origin &&
          addr == origin.server + "/" + origin.app + "/" + std::string(name)) {
        decision.status = 200;
        decision.reason = "relay from " + origin.server;
        return record(std::move(decision), started);
      }
    }
  }
  const auto found = key.empty() ? std::nullopt : keys_.find(key);
  if (key.empty()) {
    decision.reason = "no key";
  } else if (!found) {
    decision.reason = "unknown key";
  } else {
    decision.key_id = found->id;
    if (!found->enabled) {
      decision.reason = "key disabled";
    } else if (found->expires_at != 0 && found->expires_at <= now_()) {
      decision.reason = "key expired";
    } else if (!stream_name_allowed(found->names, name)) {
      decision.reason = "name not allowed for this key";
    } else if (publishers(name) >= found->max_publishers) {
      decision.reason = "already live";
    } else {
      decision.status = 200;
      decision.reason = "allowed";
    }
  }
  return record(std::move(decision), started);
}

AdmissionDecision StreamAdmission::play(std::string_view name, std::string_view tcurl) {
  const auto started = std::chrono::steady_clock::now();
  const MediaServerPlace place = media_server_place(tcurl);
  AdmissionDecision decision;
  decision.call = "play";
  decision.name = std::string(name);
  decision.server = place.server;
  decision.reason = "allowed";
  const StreamRecord* record_of = registry_.find(name);
  if (record_of != nullptr && !place.server.empty()) {
    bool here = false;
    const StreamPlace* origin = nullptr;
    for (const StreamPlace& p : record_of->places) {
      if (!p.on_air || p.stale) continue;
      here = here || p.server == place.server;
      if (origin == nullptr && p.role == StreamRole::origin && !p.server.empty()) origin = &p;
    }
    if (!here && origin != nullptr) {
      decision.status = 302;
      decision.reason = "live on " + origin->server;
      decision.location = "rtmp://" + origin->server + "/" + origin->app + "/" + std::string(name);
    }
  }
  return record(std::move(decision), started);
}

int StreamAdmission::publishers(std::string_view name) const {
  return registry_.publishers(name);
}

std::string admission_json(const AdmissionDecision& decision) {
  std::string out = "{\"call\":\"";
  append_json_escaped(out, decision.call);
  out += "\",\"name\":\"";
  append_json_escaped(out, decision.name);
  out += "\",\"server\":\"";
  append_json_escaped(out, decision.server);
  out += "\",\"key_id\":" + std::to_string(decision.key_id);
  out += ",\"allowed\":";
  out += decision.status == 403 ? "false" : "true";
  out += ",\"status\":" + std::to_string(decision.status);
  out += ",\"reason\":\"";
  append_json_escaped(out, decision.reason);
  out += "\",\"location\":\"";
  append_json_escaped(out, decision.location);
  out += "\",\"micros\":" + std::to_string(decision.micros);
  out += ",\"at\":" + std::to_string(decision.at) + "}";
  return out;
}

}  // namespace veltrane
