// HubView: what one hub tells the other hubs of a fleet about its own picture (the media servers
// it polls or heard from, the streams and viewers it heard), and HubViewTable, the newest view of
// every other hub, each gone once its hub has been silent past the expiry.
//
// A view travels as text, one entry a line, each entry one JSON object exactly as the sending
// hub's own API writes it:
//
//   veltrane-hub-view 1 <hub id>
//   S {...}   a media server (as an element of /api/media_servers' "servers")
//   L {...}   a stream on air (as an element of /api/streams' "streams")
//   O {...}   a stream in any other state
//   T         the view was cut at the byte bound (only the first entries came)
//
// The receiver trusts nothing in it: the first line must name the hub of the topic it came on,
// every entry must be one well-formed JSON object (depth and size bounded, no raw control
// characters), the counts stay within the limits; a view that breaks any rule is refused whole,
// with the reason, and changes nothing. An accepted entry gains "hub":"<id>" as its last member.
//
// Pure: the caller passes the time. Decoding runs on the thread that received the bytes; the
// table is owned by HubApi and used only on the web thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Every hub publishes its view on <root>/<hub id> and subscribes to <root>/+.
inline constexpr std::string_view kHubViewTopicRoot = "veltrane/hubs";
inline constexpr std::string_view kHubViewMagic = "veltrane-hub-view 1 ";

struct HubViewLimits {
  std::size_t max_bytes = 512 * 1024;               // a view's whole payload
  std::size_t max_servers = 1000;                   // media server entries in one view
  std::size_t max_streams = 10000;                  // stream entries in one view
  std::size_t max_hubs = 64;                        // other hubs kept at once
  static constexpr std::size_t kMaxEntryDepth = 8;  // nesting of one entry's JSON
};

// A hub id: 1 to kMaxHubIdLength of A-Z a-z 0-9 '-' '_' (a topic level that every MQTT broker
// keeps as it is, dots and slashes excluded).
inline constexpr std::size_t kMaxHubIdLength = 40;
bool valid_hub_id(std::string_view id);
// The default id: the host name with every other character as '-', cut to fit, then
// "-<HTTP port>-<MQTT port>".
std::string default_hub_id(std::string_view host_name, std::uint16_t http_port,
                           std::uint16_t mqtt_port);
std::string hub_view_topic(std::string_view hub_id);
std::string hub_view_filter();  // <root>/+

// A well-formed JSON object of at most max_depth levels (the object itself is level 1). Pure.
bool valid_json_object(std::string_view text, std::size_t max_depth);

// Builds a view's text within the byte bound: servers first, then streams, each entry added
// only if it fits; once one does not, the view is cut there and says so.
class HubViewWriter {
 public:
  HubViewWriter(std::string_view hub_id, std::size_t max_bytes);
  // false once the view is cut (nothing more is added).
  bool add_server(std::string_view json);
  bool add_stream(std::string_view json, bool live);
  // The finished text (ends the view; call once).
  std::string finish();
  bool cut() const { return cut_; }
  std::size_t servers() const { return servers_; }
  std::size_t streams() const { return streams_; }

 private:
  bool add(char kind, std::string_view json);

  std::string text_;
  std::size_t max_bytes_;
  std::size_t servers_ = 0, streams_ = 0;
  bool cut_ = false;
};

struct HubView {
  struct Stream {
    std::string json;  // the entry with "hub" appended
    bool live = false;
  };
  std::string hub;
  std::vector<std::string> servers;  // each entry with "hub" appended
  std::vector<Stream> streams;
  bool truncated = false;
  std::size_t bytes = 0;
};

// The view in payload, received on topic; nullopt with the reason in refusal.
std::optional<HubView> decode_hub_view(std::string_view topic, std::string_view payload,
                                       const HubViewLimits& limits, std::string& refusal);

class HubViewTable {
 public:
  struct Peer {
    HubView view;
    double received = 0;      // when its newest view came (the caller's clock)
    std::uint64_t views = 0;  // views taken from it since it was first heard
  };

  HubViewTable(std::string own_id, const HubViewLimits& limits, double expiry_seconds)
      : own_id_(std::move(own_id)), limits_(limits), expiry_seconds_(expiry_seconds) {}

  // Keeps the view as its hub's newest; false with the reason when it is refused (the hub's
  // own id, or a new hub beyond max_hubs).
  bool take(HubView view, double now, std::string& refusal);
  // Forgets the hubs silent for longer than the expiry; their ids, for the log.
  std::vector<std::string> expire(double now);
  // The other hubs heard within the expiry, by id (call expire first).
  const std::map<std::string, Peer, std::less<>>& peers() const { return peers_; }
  const std::string& own_id() const { return own_id_; }
  double expiry_seconds() const { return expiry_seconds_; }

 private:
  std::string own_id_;
  HubViewLimits limits_;
  double expiry_seconds_;
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace veltrane
