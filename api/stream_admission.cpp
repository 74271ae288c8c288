// StreamAdmission: the publish and play decisions and the list of publishers on air.
#include "api/stream_admission.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "common/text_util.h"
#include "streams/stream_registry.h"
#include "users/stream_key_db.h"

namespace veltrane {

namespace {

// A host name as DNS has it: dot-separated labels of 1 to 63 letters, digits and hyphens, no
// hyphen at either end of a label, at most 253 characters; not all digits and dots (that would be
// an IPv4 address, checked as one).
bool valid_host_name(std::string_view host) {
  // Rejects an empty name and any name over 253 characters before the labels are scanned.
  if (host.empty() || host.size() > 253) return false;
  bool all_digits = true;
  std::size_t label = 0;
  // Runs one step past the end, reading the end as a dot, so the last label gets the same length
  // and hyphen checks as the others; a trailing dot ("a.b.") therefore leaves an empty last label
  // and is refused.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    const char c = i < host.size() ? host[i] : '.';
    if (c == '.') {
      // label is nonzero here only when i is at least 1, so host[i - 1] is in range; "a-.b" is
      // refused at its dot.
      if (label == 0 || label > 63 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-') return false;
    // A hyphen is refused at the start of a label; the end of a label is checked at the dot that
    // closes it.
    if (c == '-' && label == 0) return false;
    all_digits = all_digits && digit;
    ++label;
  }
  // A name of digits and dots alone, such as "1.2.3", is refused here, since only an IPv4 parse
  // may accept it.
  return !all_digits;
}

// "host", "host:port", "[v6]" or "[v6]:port": empty when usable, else what is wrong.
std::string authority_problem(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  bool v6 = false;
  // A bracketed host is IPv6: what follows the ']' must be empty or start with the port's colon.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "host not valid";
    port = host.substr(close + 1);
    // The brackets are dropped; "[]" leaves an empty host, which the IPv6 parse refuses.
    host = host.substr(1, close - 1);
    v6 = true;
    // A zone ("%eth0") names an interface of the asking machine: meaningless in a redirect.
    if ((!port.empty() && port.front() != ':') || host.find('%') != std::string_view::npos) {
      return "host not valid";
    }
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  if (v6) {
    boost::asio::ip::make_address_v6(std::string(host), ec);
  } else if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    boost::asio::ip::make_address_v4(std::string(host), ec);
    if (host.empty()) return "host not valid";
  } else if (!valid_host_name(host)) {
    return "host not valid";
  }
  // ec is set only by the two address parses; a host name that reached here has passed
  // valid_host_name.
  if (ec) return "host not valid";
  if (!port.empty()) {
    // Both branches leave the colon at the front of port, so ":" alone becomes empty and is
    // refused below.
    port.remove_prefix(1);  // the colon
    unsigned number = 0;
    // from_chars takes no sign, and the end check refuses trailing text: ":80x" and ":0" are both
    // refused.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
      return "port not 1 to 65535";
    }
  }
  return "";
}

}  // namespace

MediaServerPlace media_server_place(std::string_view tcurl) {
  constexpr std::string_view kScheme = "rtmp://";
  MediaServerPlace place;
  if (tcurl.size() <= kScheme.size() || !ascii_iequals(tcurl.substr(0, kScheme.size()), kScheme)) {
    return place;
  }
  std::string_view rest = tcurl.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  // With no slash, substr with npos takes the whole rest as the authority.
  const std::string_view authority = rest.substr(0, slash);
  if (std::string problem = authority_problem(authority); !problem.empty()) {
    place.error = "tcurl " + problem;
    return place;
  }
  place.server = std::string(authority);
  if (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    place.app = std::string(rest.substr(0, std::min(rest.find('/'), rest.find('?'))));
  }
  return place;
}

std::string rtmp_location(std::string_view server, std::string_view app, std::string_view name) {
  std::string location = "rtmp://";
  location += server;
  location += '/';
  append_percent_encoded(location, app);
  location += '/';
  // The name keeps its slashes; the app has every slash encoded, so it stays one path level.
  append_percent_encoded(location, name, "/");
  return location;
}

std::int64_t StreamAdmission::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StreamAdmission::StreamAdmission(StreamKeyDb& keys, const StreamRegistry& registry, WallClock now)
    : keys_(keys), registry_(registry), now_(std::move(now)) {}

std::pair<std::string, std::string> admission_result(const AdmissionDecision& decision) {
  // Any status other than 302 and 403 counts as allowed.
  const std::string result = decision.status == 302   ? "redirected"
                             : decision.status == 403 ? "refused"
                                                      : "allowed";
  std::string code;
  // Reasons carrying a server name collapse to one code, so the counts do not grow with each
  // server.
  if (decision.reason.starts_with("relay from ")) {
    code = "relay";
  } else if (decision.reason.starts_with("live on ")) {
    code = "live_elsewhere";
  } else if (decision.reason == kStoreUnavailable) {
    // Refused or allowed by the outage policy: the result tells which.
    code = "store_unavailable";
  } else {
    // The remaining reasons are fixed words: "no key" gives "no_key".
    for (const char c : decision.reason) code += c == ' ' ? '_' : c;
  }
  return {result, code};
}

// Stamps the time taken and the wall time, then stores the decision, dropping the oldest once
// kLogSize are held; the returned reference is the stored entry.
AdmissionDecision& StreamAdmission::record(AdmissionDecision decision,
                                           std::chrono::steady_clock::time_point started) {
  decision.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  decision.at = now_();
  if (log_.size() == kLogSize) log_.pop_front();
  // Counted before the move, while the decision still holds its reason.
  ++counts_[admission_result(decision)];
  log_.push_back(std::move(decision));
  return log_.back();
}

std::optional<AdmissionDecision> StreamAdmission::publish_precheck(std::string_view name,
                                                                   std::string_view key,
                                                                   std::string_view tcurl,
                                                                   std::string_view addr) const {
  const MediaServerPlace place = media_server_place(tcurl);
  AdmissionDecision decision;
  decision.call = "publish";
  decision.name = std::string(name);
  decision.server = place.server;
  // Starts as a refusal, so every early return refuses unless it sets 200.
  decision.status = 403;
  if (!place.error.empty()) {
    decision.reason = place.error;
    return decision;
  }
  // A relay is told apart by a '/' in addr, and must name exactly the server, app and stream of a
  // non-stale origin that is on air.
  if (const StreamRecord* live = registry_.find(name);
      live != nullptr && addr.find('/') != std::string_view::npos) {
    for (const StreamPlace& origin : live->places) {
      if (origin.on_air && !origin.stale && origin.role == StreamRole::origin &&
          addr == origin.server + "/" + origin.app + "/" + std::string(name)) {
        decision.status = 200;
        decision.reason = "relay from " + origin.server;
        return decision;
      }
    }
  }
  // Checked after the relay test, so a relay needs no key.
  if (key.empty()) {
    decision.reason = "no key";
    return decision;
  }
  return std::nullopt;
}

const char* StreamAdmission::key_refusal(const std::optional<StreamKey>& found,
                                         std::string_view name, std::int64_t now) {
  if (!found) return "unknown key";
  if (!found->enabled) return "key disabled";
  // An expires_at of 0 never expires; otherwise the key is expired from that second on.
  if (found->expires_at != 0 && found->expires_at <= now) return "key expired";
  if (!stream_name_allowed(found->names, name)) return "name not allowed for this key";
  return nullptr;
}

AdmissionDecision StreamAdmission::publish(std::string_view name, std::string_view key,
                                           std::string_view tcurl, std::string_view /*client_id*/,
                                           std::string_view addr) {
  const auto started = std::chrono::steady_clock::now();
  if (auto decided = publish_precheck(name, key, tcurl, addr)) {
    return record(std::move(*decided), started);
  }
  AdmissionDecision decision;
  decision.call = "publish";
  decision.name = std::string(name);
  // publish_precheck has already refused a tcurl with an error, so only the server is taken.
  decision.server = media_server_place(tcurl).server;
  decision.status = 403;
  const auto found = keys_.find(key);
  // The key's id is kept even when the key is refused as disabled, expired or barred from the
  // name.
  if (found) decision.key_id = found->id;
  if (const char* refusal = key_refusal(found, name, now_())) {
    decision.reason = refusal;
  } else if (publishers(name) >= found->max_publishers) {
    decision.reason = "already live";
  } else {
    decision.status = 200;
    decision.reason = "allowed";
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
  // A tcurl with an unusable host or port is refused for play too, since no redirect could be
  // built.
  if (!place.error.empty()) {
    decision.status = 403;
    decision.reason = place.error;
    return record(std::move(decision), started);
  }
  const StreamRecord* record_of = registry_.find(name);
  if (record_of != nullptr && !place.server.empty()) {
    bool here = false;
    const StreamPlace* origin = nullptr;
    for (const StreamPlace& p : record_of->places) {
      if (!p.on_air || p.stale) continue;
      // The stream counts as here when any live place, of whatever role, is on the asking server.
      here = here || p.server == place.server;
      // The first live origin in the record's order is the redirect target.
      if (origin == nullptr && p.role == StreamRole::origin && !p.server.empty()) origin = &p;
    }
    if (!here && origin != nullptr) {
      decision.status = 302;
      decision.reason = "live on " + origin->server;
      decision.location = rtmp_location(origin->server, origin->app, name);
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
  // A redirect counts as allowed; only a refusal gives false.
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
