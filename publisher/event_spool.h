// EventSpool: the durable queue of stream events between the endpoints and the broker. An event
// is written to the spool (an append-only log of segment files in one folder) before its
// endpoint answers "ok", and leaves it only when the broker has acknowledged it; after a crash
// or a restart the publisher sends again, in order, everything not yet acknowledged.
//
// On disk: segment files "<first sequence, 16 hex digits>.log", each a run of records
//   magic "VSP1" | body length (u32) | CRC-32 of the body (u32) | body
//   body: sequence (u64) | topic length (u16) | topic | payload
// (little-endian), and "acknowledged", the sequence below which every event was acknowledged
// (u64 and its CRC-32). A segment is removed once all of its events are acknowledged.
//
// Durability: append writes the record to the file (the operating system's cache) before it
// returns, so a crash of the process loses nothing; sync (called by the owner at its chosen
// interval, or by append itself when sync_every_append is set) makes it survive a power loss.
// open checks every record: a torn or corrupt record is cut (at the end of a segment) or skipped
// (a valid record follows), counted and never replayed.
//
// Bounded in bytes and by the disk's free space: past either, the oldest segment is dropped with
// the events in it, counted.
//
// Thread: append on the web thread, everything else on the publishing thread (open before
// either runs); one mutex guards the segment list and the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class EventSpool {
 public:
  struct Options {
    std::filesystem::path folder;
    std::uint64_t max_bytes = 2ull << 30;         // all segments together
    std::uint64_t min_free_bytes = 512ull << 20;  // left free on the disk
    std::uint64_t segment_bytes = 8ull << 20;     // a segment is closed beyond this
    bool sync_every_append = false;               // flush to the disk before append returns
  };
  struct Record {
    std::uint64_t sequence = 0;
    std::string topic;
    std::string payload;
  };
  // What open found.
  struct Recovery {
    std::uint64_t records = 0;          // unacknowledged events to send again
    std::uint64_t cut_bytes = 0;        // torn or corrupt bytes removed
    std::uint64_t skipped_records = 0;  // corrupt stretches skipped before a valid record
  };
  struct Stats {
    std::uint64_t events = 0;       // held: appended and not yet acknowledged
    std::uint64_t bytes = 0;        // on disk
    std::uint64_t dropped = 0;      // lost to the bounds since open
    std::uint64_t replayed = 0;     // of the events found at open, handed to read so far
    double oldest_age_seconds = 0;  // of the oldest held event, since this process saw it
  };

  EventSpool() = default;
  ~EventSpool();
  EventSpool(const EventSpool&) = delete;
  EventSpool& operator=(const EventSpool&) = delete;

  // Makes the folder when missing and recovers what it holds; false with a reason.
  bool open(const Options& options, std::string& error);
  void close();
  bool is_open() const { return open_; }
  const Recovery& recovery() const { return recovery_; }

  // Appends one event; its sequence number, or 0 when the write failed (the event is then not
  // durable; the reason is in last_error).
  std::uint64_t append(std::string_view topic, std::string_view payload);
  // Moves up to max records, oldest first, that read has not given out yet.
  void read(std::size_t max, std::vector<Record>& out);
  // The broker acknowledged this event (in any order).
  void acknowledge(std::uint64_t sequence);
  // Flushes what was appended to the disk and records the acknowledged mark.
  void sync();

  Stats stats();
  std::string last_error();
  // True once per episode of drops: the first drop since the spool was last within its bounds.
  bool take_drop_report(std::uint64_t& dropped_total);

 private:
  struct Segment {
    std::uint64_t first = 0;  // sequence of its first record
    std::uint64_t last = 0;   // of its last record (first - 1 while empty)
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    double since = 0;  // steady clock seconds: when this process first held its events
    std::filesystem::path path;
  };
  bool recover_segment(const std::filesystem::path& path, Segment& segment);
  bool start_segment(std::uint64_t first);
  void drop_oldest_locked();
  void remove_acknowledged_locked();
  void write_mark_locked();
  void note_error_locked(const std::string& what);
  std::uint64_t held_locked() const;

  Options options_;
  bool open_ = false;
  Recovery recovery_;
  std::mutex mutex_;
  std::deque<Segment> segments_;  // oldest first; the last one is written to
  int write_fd_ = -1;
  bool dirty_ = false;
  bool folder_dirty_ = false;       // a segment was made since the last sync
  std::vector<int> unflushed_fds_;  // finished segments the next sync flushes and closes
  std::uint64_t next_sequence_ = 1;
  // Every event below it is acknowledged (or dropped).
  std::uint64_t mark_ = 1;
  std::uint64_t written_mark_ = 0;
  std::uint64_t recover_previous_ = 0;             // open: the last sequence seen
  std::vector<std::uint64_t> acknowledged_above_;  // a heap of acknowledged sequences >= mark_
  // read's position: the segment (by its first sequence) and the byte offset in it.
  std::uint64_t read_segment_ = 0;
  std::uint64_t read_offset_ = 0;
  int read_fd_ = -1;
  std::uint64_t read_fd_segment_ = 0;
  std::string chunk_;  // bytes of segment chunk_segment_ from chunk_start_ on
  std::uint64_t chunk_segment_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t replay_end_ = 1;  // sequences below it were found at open
  std::uint64_t replayed_ = 0;
  std::uint64_t dropped_ = 0;
  bool dropping_ = false;
  bool drop_episode_new_ = false;
  std::uint64_t bytes_ = 0;
  int mark_fd_ = -1;
  std::string last_error_;
};

}  // namespace veltrane
