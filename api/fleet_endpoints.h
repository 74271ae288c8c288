// The fleet's endpoints: the media servers (one entry per server: state, last callback and poll,
// streams, viewers, bandwidth), one stream in detail (its places, viewers, last events and
// admission decisions), and the operator's actions through a server's control location: drop a
// publisher, drop one viewer, and disable a stream key and cut the streams it published. The
// actions are for operators and administrators, print a line naming who did what and go to the
// audit log.
// Owned by HubApi; runs on the web thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/route_table.h"
#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

class AuditLog;
class HubViews;
class MediaFleet;
class StreamAdmission;
class StreamKeyStore;
struct StreamKey;
class StreamRegistry;
struct LoginSession;

// Each media server's entry of /api/media_servers, as JSON, counting those up and unreachable:
// the reply's and the hub's view's.
std::vector<std::string> media_server_entries(const StreamRegistry& registry, double now,
                                              std::int64_t& up, std::int64_t& unreachable);

class FleetEndpoints {
 public:
  FleetEndpoints(StreamRegistry& registry, MediaFleet& fleet, AuditLog& audit)
      : registry_(registry), fleet_(fleet), audit_(audit) {}
  // Once the store is open: the keys, and the admission whose decisions the detail shows.
  void attach(StreamKeyStore* keys, const StreamAdmission* admission) {
    keys_ = keys;
    admission_ = admission;
  }
  // The other hubs' entries, listed after this hub's own.
  void attach_hub_views(const HubViews* views) { hub_views_ = views; }

  void servers(ApiReply reply, const HttpRequest& request);
  // ?name=<stream>
  void stream(ApiReply reply, const HttpRequest& request);
  // POST name, server, and clientid for one viewer (without it: the publisher).
  void drop(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);
  // POST id: the key is disabled and every stream published with it is cut.
  void cut_key(ApiReply reply, const HttpRequest& request, const CallerLogin& caller);

  static constexpr std::size_t kMaxViewersListed = 1000;

 private:
  // The rest of cut_key once the key is disabled: every place on air its publish put there,
  // dropped through its server.
  void cut_streams(ApiReply reply, std::int64_t id, const StreamKey& key, const ApiCaller& who,
                   const std::string& address);
  StreamRegistry& registry_;
  MediaFleet& fleet_;
  AuditLog& audit_;
  StreamKeyStore* keys_ = nullptr;  // data.db's keys, or the shared store's
  const StreamAdmission* admission_ = nullptr;
  const HubViews* hub_views_ = nullptr;
};

}  // namespace veltrane
