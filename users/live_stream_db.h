// LiveStreamDb: the publishers on air, kept in the table tbLiveStream of the user store's file so
// that a restarted hub knows what is live before the media servers' statistics have answered
// (stream admission must not let a second publisher of a live name in meanwhile). One row per
// stream name and media server.
//
// Owned by HubApi; used only on the web thread (and on the main thread before it starts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class SqlConnection;

struct LiveStreamRow {
  std::string name;
  std::string server;  // host:port of the media server's RTMP address
  std::string app;
  std::string client_id;
  std::int64_t key_id = 0;
  double started = 0;  // seconds since 1970
};

class LiveStreamDb {
 public:
  explicit LiveStreamDb(SqlConnection& connection) : connection_(connection) {}

  // Brings the file's schema up to date (users/schema.h); false when the store refuses.
  bool open();
  std::vector<LiveStreamRow> load();
  // Adds or replaces the row of (name, server).
  bool put(const LiveStreamRow& row);
  // Removes the row of (name, server) when it still names that client (any client when empty).
  bool remove(std::string_view name, std::string_view server, std::string_view client_id);
  // Replaces every row by these, in one transaction.
  bool replace_all(const std::vector<LiveStreamRow>& rows);
  // Puts these rows and removes those (name, server, client id), in one transaction: one write
  // to the disk for a whole poll's changes instead of one for each.
  struct Removal {
    std::string name;
    std::string server;
    std::string client_id;
  };
  bool apply(const std::vector<LiveStreamRow>& puts, const std::vector<Removal>& removals);

 private:
  SqlConnection& connection_;
};

}  // namespace veltrane
