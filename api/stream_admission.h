// Stream admission: with the setting stream_admission on, the hub decides which streams go live.
// A media server asks before a publish (its publish callback, with the publish URL's "key"
// among the form fields) and before a play:
//   - publish: allowed for an enabled, unexpired key whose names admit the stream name, while
//     fewer than the key's max_publishers publish that name; otherwise refused (403), which makes
//     the media server drop the publisher;
//   - play: when the name is live on another media server and not on the asking one, answered
//     with a redirect (302) to rtmp://<that server>/<app>/<name>, so the edge pulls from the
//     origin; otherwise allowed.
// A media server is named by the host:port of its tcUrl, since several may share an address.
// What is on air comes from the stream registry, the picture reconciled from the servers'
// callbacks and statistics (and, after a restart until the first poll, from the live set kept
// in data.db): a publisher whose server died or whose stream left the statistics is not counted.
//
// Every decision is kept in a short log (newest last) and handed to the caller to publish.
// Owned by HubApi; used only on the web thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace veltrane {

class StreamKeyDb;
class StreamRegistry;
struct StreamKey;

// The reason of a decision the shared store's outage decided (allowed or refused by policy).
inline constexpr std::string_view kStoreUnavailable = "store unavailable";

// "rtmp://host:port/app/more" -> {"host:port", "app"}; empty parts when tcurl is not rtmp://.
// The host must be a host name (letters, digits and hyphens in dot-separated labels), an IPv4
// address or a bracketed IPv6 address, and the port, when given, 1 to 65535: otherwise the parts
// stay empty and error says what is wrong, since a redirect is built from them.
struct MediaServerPlace {
  std::string server;
  std::string app;
  std::string error;  // set when tcurl is an rtmp:// URL with an unusable host or port
};
MediaServerPlace media_server_place(std::string_view tcurl);

// rtmp://<server>/<app>/<name> with app and name percent-encoded (all but letters, digits,
// "-._~" and, in the name, "/"), so a redirect carries one well-formed location.
std::string rtmp_location(std::string_view server, std::string_view app, std::string_view name);

struct AdmissionDecision {
  std::string call;         // "publish" or "play"
  std::string name;         // the stream
  std::string server;       // the asking media server (tcUrl host:port)
  std::int64_t key_id = 0;  // the key used, 0 for none or unknown
  int status = 200;         // 200 allow, 302 redirect, 403 refuse
  std::string reason;       // "allowed", "no key", "unknown key", ...
  std::string location;     // for 302
  std::int64_t micros = 0;  // time taken to decide
  std::int64_t at = 0;      // seconds since 1970
};

class StreamAdmission {
 public:
  static constexpr std::size_t kLogSize = 1000;
  using WallClock = std::function<std::int64_t()>;

  StreamAdmission(StreamKeyDb& keys, const StreamRegistry& registry,
                  WallClock now = system_seconds);
  static std::int64_t system_seconds();

  // addr is the media server's name for the publisher: its address, or for a relay pulling
  // the stream from another media server (after a play redirect) "<server>/<app>/<name>" of
  // the origin. Such a relay of a stream that is live there is let on air without a key and
  // is not counted as a publisher.
  AdmissionDecision publish(std::string_view name, std::string_view key, std::string_view tcurl,
                            std::string_view client_id, std::string_view addr = {});
  AdmissionDecision play(std::string_view name, std::string_view tcurl);

  // The checks of a publish that need neither the key's row nor the count of publishers: a tcurl
  // that names no usable server, a relay of a live origin, no key. The decision (not yet
  // recorded) when they decide, else nullopt.
  std::optional<AdmissionDecision> publish_precheck(std::string_view name, std::string_view key,
                                                    std::string_view tcurl,
                                                    std::string_view addr) const;
  // Why the key (nullopt: none with that text) does not let name on air at now, or nullptr.
  static const char* key_refusal(const std::optional<StreamKey>& key, std::string_view name,
                                 std::int64_t now);
  // Logs and counts a decision made elsewhere (the shared store's), its time from started.
  AdmissionDecision& record_decision(AdmissionDecision decision,
                                     std::chrono::steady_clock::time_point started) {
    return record(std::move(decision), started);
  }
  std::int64_t now() const { return now_(); }

  // Publishers on air for name, on all media servers.
  int publishers(std::string_view name) const;
  const std::deque<AdmissionDecision>& log() const { return log_; }
  // Decisions since start by result ("allowed", "redirected", "refused") and reason code
  // ("allowed", "relay", "live_elsewhere", "no_key", "already_live", ...).
  const std::map<std::pair<std::string, std::string>, std::uint64_t>& counts() const {
    return counts_;
  }

 private:
  AdmissionDecision& record(AdmissionDecision decision,
                            std::chrono::steady_clock::time_point started);

  StreamKeyDb& keys_;
  const StreamRegistry& registry_;
  WallClock now_;
  std::deque<AdmissionDecision> log_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts_;
};

// The decision's result word and reason code, for counting.
std::pair<std::string, std::string> admission_result(const AdmissionDecision& decision);

// The decision as the JSON text of its MQTT message and its log entry.
std::string admission_json(const AdmissionDecision& decision);

}  // namespace veltrane
