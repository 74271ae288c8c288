// LiveStreamDb: the publishers on air, kept in the table tbLiveStream of live.db so
// that a restarted hub knows what is live before the media servers' statistics have answered
// (stream admission must not let a second publisher of a live name in meanwhile). One row per
// stream name and media server.
//
// Owned by MediaFleet, on a connection of its own: loaded on the main thread at start, written
// on the live set's writer thread afterwards (and on the main thread once more at the end).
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

  // The schema's version that made tbLiveStream (users/schema.h).
  static constexpr int kLiveStreamVersion = 3;
  // Creates the table when it is missing (live.db holds it alone); false when the store refuses.
  bool open();
  std::vector<LiveStreamRow> load();
  // Adds or replaces the row of (name, server).
  bool put(const LiveStreamRow& row);
  // Removes the row of (name, server) when it still names that client (any client when empty).
  bool remove(std::string_view name, std::string_view server, std::string_view client_id);
  // Replaces every row by these, in one transaction.
  bool replace_all(const std::vector<LiveStreamRow>& rows);
  // One change to the publishers on air: the row put (on_air) or removed (its name, server and
  // client id).
  struct Change {
    bool on_air = true;
    LiveStreamRow row;
  };
  // Applies the changes in their order, in one transaction: one write to the disk for a whole
  // batch instead of one for each.
  bool apply(const std::vector<Change>& changes);

 private:
  SqlConnection& connection_;
};

}  // namespace veltrane
