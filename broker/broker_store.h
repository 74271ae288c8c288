// BrokerStore: the broker's lasting state on disk, an incremental log. Retained messages,
// persistent sessions with their subscriptions, and the QoS 1 and 2 messages queued for them are
// written as one record per change (broker/broker_image.h) to the newest segment file of one
// folder; a restart (or a kill -9) replays the files into a BrokerImage, which BrokerCore takes
// up again before it serves anyone.
//
// Files: "<generation, 16 hex digits>.log", the segments, written one after the other; and
// "<generation>.snap", a compacted file holding the state of every segment up to its
// generation (written whole beside them, flushed, then renamed into place, then the files it
// replaces are removed). Open reads the newest whole snapshot and the segments after it.
//
// Durability: the records of one turn of the broker's loop are written with one write() before
// the loop writes anything to a client (BrokerCore::flush_requested commits first), so nothing
// the broker acknowledged is lost to a crash of the process. A power loss can cost what was
// written in the last sync_ms (flushed by the flush thread on a copy of the descriptor); with
// sync_ms 0 every commit is flushed before the acknowledgements go out. Torn or corrupt records
// are cut or skipped at open, counted, never replayed.
//
// Compaction: once the segments since the last snapshot outgrow max(compact_bytes, twice the
// snapshot), the broker thread starts a new segment and the compaction thread replays the
// older files into a new snapshot, off the broker thread.
//
// Threads: open on the caller's thread before the broker thread runs; the records, commit and
// stats on the broker thread; flushes on the flush thread; compaction on the compaction thread,
// which reads only files the broker thread no longer writes and posts its result to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/broker_image.h"
#include "broker/mqtt_session.h"
#include "common/background_worker.h"

namespace veltrane::mqtt {

class BrokerStore final : public SessionJournal {
 public:
  struct Options {
    std::filesystem::path folder;
    int sync_milliseconds = 100;                // 0: flush every commit before the answers
    std::uint64_t compact_bytes = 64ull << 20;  // least segment bytes before a compaction
  };
  struct Stats {
    std::uint64_t bytes = 0;             // all its files
    std::uint64_t compactions = 0;       // since start
    double last_compaction_unix = 0;     // wall-clock seconds; 0: none since start
    double last_compaction_seconds = 0;  // how long it took
    std::uint64_t write_failures = 0;    // commits that could not be written
  };
  // What open found.
  struct Recovery {
    std::uint64_t files = 0;
    std::uint64_t records = 0;
    std::uint64_t cut_bytes = 0;  // torn or corrupt bytes left out
    std::uint64_t skipped = 0;    // corrupt stretches with a valid record after them
  };

  explicit BrokerStore(boost::asio::io_context& io);
  ~BrokerStore();  // closes
  BrokerStore(const BrokerStore&) = delete;
  BrokerStore& operator=(const BrokerStore&) = delete;

  // Makes the folder when missing, reads what it holds into image and starts a new segment;
  // false with a reason when the folder cannot be used.
  bool open(const Options& options, BrokerImage& image, std::string& error);
  const Recovery& recovery() const { return recovery_; }
  // Writes and flushes what is recorded, waits for a compaction in progress, closes the files.
  void close();

  // The changes, recorded on the broker thread; written by the next commit.
  std::uint64_t session_begun(std::string_view client_id);  // its number
  void session_gone(std::uint64_t session);
  void session_left(std::uint64_t session);
  void subscribed(std::uint64_t session, std::string_view filter, std::uint8_t qos);
  void unsubscribed(std::uint64_t session, std::string_view filter);
  void retained(const Message& message);  // set, or cleared by an empty payload
  void queued(std::uint64_t session, const MessagePtr& message, std::uint8_t qos) override;
  void settled(std::uint64_t session, const Message& message) override;

  // Writes what was recorded since the last commit (and flushes it with sync_ms 0).
  void commit();
  bool has_pending() const { return !pending_.empty(); }
  Stats stats() const;

  // Numbers after those the image used: for the sessions and messages the image restored.
  void continue_after(const BrokerImage& image);

 private:
  void record(const std::string& body);
  bool start_segment();
  void maybe_compact();
  void arm_sync();
  void compacted(std::uint64_t generation, std::uint64_t snapshot_bytes, double seconds, bool ok);

  boost::asio::io_context& io_;
  Options options_;
  bool open_ = false;
  Recovery recovery_;
  std::string pending_;
  int fd_ = -1;
  std::uint64_t generation_ = 0;                     // of the segment written to
  std::uint64_t segment_bytes_ = 0;                  // of that segment
  std::map<std::uint64_t, std::uint64_t> segments_;  // generation -> bytes, since the snapshot
  std::uint64_t snapshot_generation_ = 0;            // 0: none
  std::uint64_t snapshot_bytes_ = 0;
  bool dirty_ = false;         // written and not yet flushed
  bool folder_dirty_ = false;  // a file was made since the last flush
  bool compacting_ = false;
  bool failing_ = false;                 // the last commit failed (its line is printed)
  std::uint64_t retry_after_bytes_ = 0;  // after a failed compaction: the next waits for this
  std::uint64_t next_session_ = 1;
  std::uint64_t next_message_ = 1;
  Stats stats_;
  boost::asio::steady_timer sync_timer_;
  std::unique_ptr<BackgroundWorker> flusher_;
  std::unique_ptr<BackgroundWorker> compactor_;
  // Shared with the compaction thread's result: false once closed, so a late result is ignored.
  std::shared_ptr<bool> alive_;
};

}  // namespace veltrane::mqtt
