// StreamAdmission: the publish and play decisions and the list of publishers on air.
#include "api/stream_admission.h"

#include "common/text_util.h"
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

StreamAdmission::StreamAdmission(StreamKeyDb& keys, WallClock now)
    : keys_(keys), now_(std::move(now)) {}

AdmissionDecision& StreamAdmission::record(AdmissionDecision decision,
                                           std::chrono::steady_clock::time_point started) {
  decision.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  decision.at = now_();
  if (log_.size() == kLogSize) log_.pop_front();
  log_.push_back(std::move(decision));
  return log_.back();
}

AdmissionDecision StreamAdmission::publish(std::string_view name, std::string_view key,
                                           std::string_view tcurl, std::string_view client_id,
                                           std::string_view addr) {
  const auto started = std::chrono::steady_clock::now();
  const MediaServerPlace place = media_server_place(tcurl);
  AdmissionDecision decision;
  decision.call = "publish";
  decision.name = std::string(name);
  decision.server = place.server;
  decision.status = 403;
  if (const auto live = live_.find(std::string(name));
      live != live_.end() && addr.find('/') != std::string_view::npos) {
    for (const Publisher& origin : live->second) {
      if (addr == origin.server + "/" + origin.app + "/" + std::string(name)) {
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
      live_[std::string(name)].push_back(
          Publisher{place.server, place.app, std::string(client_id)});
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
  const auto found = live_.find(std::string(name));
  if (found != live_.end() && !found->second.empty() && !place.server.empty()) {
    bool here = false;
    for (const Publisher& publisher : found->second)
      here = here || publisher.server == place.server;
    const Publisher& origin = found->second.front();
    if (!here && !origin.server.empty()) {
      decision.status = 302;
      decision.reason = "live on " + origin.server;
      decision.location = "rtmp://" + origin.server + "/" + origin.app + "/" + std::string(name);
    }
  }
  return record(std::move(decision), started);
}

void StreamAdmission::publish_done(std::string_view name, std::string_view tcurl,
                                   std::string_view client_id) {
  const auto found = live_.find(std::string(name));
  if (found == live_.end()) return;
  const std::string server = media_server_place(tcurl).server;
  auto& publishers = found->second;
  for (auto it = publishers.begin(); it != publishers.end(); ++it) {
    if (it->client_id == client_id && (server.empty() || it->server == server)) {
      publishers.erase(it);
      break;
    }
  }
  if (publishers.empty()) live_.erase(found);
}

int StreamAdmission::publishers(std::string_view name) const {
  const auto found = live_.find(std::string(name));
  return found == live_.end() ? 0 : static_cast<int>(found->second.size());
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
