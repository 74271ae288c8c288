// LiveStreamWriter: keeps tbLiveStream up to date without making its caller wait for the disk.
// Changes are queued by the caller (the web thread) and written by a thread of the writer's own,
// in a file of its own, live.db beside data.db (so that its commits never lock the accounts'
// store a callback reads from): each write takes every change queued since the last one, in one
// transaction, so a burst of publish callbacks costs one commit, not one each.
//
// A batch the store refuses (the file locked past the busy timeout, a full disk) stays first in
// the queue and is tried again every 200 ms. What a crash can lose is the batch being written
// and the changes queued behind it (the media servers' next statistics put the registry right
// again); an orderly stop writes them.
//
// open() and finish() run on the main thread; queue() and replace() on the web thread; the
// writes on the writer's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/background_worker.h"
#include "users/live_stream_db.h"
#include "users/sql.h"

namespace veltrane {

class LiveStreamWriter {
 public:
  LiveStreamWriter() = default;
  ~LiveStreamWriter();  // finishes
  LiveStreamWriter(const LiveStreamWriter&) = delete;
  LiveStreamWriter& operator=(const LiveStreamWriter&) = delete;

  // Opens the live set's file at path (live.db), makes the table when missing and reads its rows
  // into rows; false when the store refuses.
  bool open(const char* path, std::vector<LiveStreamRow>& rows);
  // These changes, after those queued before them.
  void queue(std::vector<LiveStreamDb::Change> changes);
  // Every row replaced by these (the registry's whole live set), after what is queued.
  void replace(std::vector<LiveStreamRow> rows);
  // Stops the thread and writes what is still queued, here; later changes are written at once.
  void finish();

  // Batches written and batches the store refused, since open.
  std::uint64_t writes() const { return writes_.load(); }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  struct Batch {
    bool replace_all = false;
    std::vector<LiveStreamRow> rows;  // replace_all's rows
    std::vector<LiveStreamDb::Change> changes;
  };
  void wake();                     // caller's thread, with mutex_ held
  void write_all();                // writer's thread (or the caller's once finished)
  bool write(const Batch& batch);  // false when the store refused it

  static constexpr std::chrono::milliseconds kRetryPause{200};

  SqlConnection connection_;
  std::unique_ptr<LiveStreamDb> db_;
  mutable std::mutex mutex_;
  Batch pending_;
  bool posted_ = false;     // a write_all is queued or running
  bool finished_ = false;   // the thread is gone: writes happen in queue() itself
  bool finishing_ = false;  // finish() has begun: the thread writes no more
  std::atomic<std::uint64_t> writes_ = 0;
  std::atomic<std::uint64_t> failures_ = 0;
  BackgroundWorker worker_;  // last: stopped first, while the rest still exists
};

}  // namespace veltrane
