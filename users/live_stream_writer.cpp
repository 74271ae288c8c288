// LiveStreamWriter: the queue of changes to tbLiveStream and the thread that writes them.
#include "users/live_stream_writer.h"

#include <thread>
#include <utility>

namespace veltrane {

LiveStreamWriter::~LiveStreamWriter() {
  finish();
}

bool LiveStreamWriter::open(const char* path, std::vector<LiveStreamRow>& rows) {
  if (!connection_.open(path)) return false;
  db_ = std::make_unique<LiveStreamDb>(connection_);
  if (!db_->open()) return false;
  rows = db_->load();
  return true;
}

void LiveStreamWriter::queue(std::vector<LiveStreamDb::Change> changes) {
  if (changes.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& c : changes) pending_.changes.push_back(std::move(c));
  wake();
}

void LiveStreamWriter::replace(std::vector<LiveStreamRow> rows) {
  std::lock_guard lock(mutex_);
  pending_ = Batch{true, std::move(rows), {}};  // what was queued is replaced too
  wake();
}

void LiveStreamWriter::wake() {
  if (posted_) return;
  posted_ = true;
  if (finished_ || !worker_.post([this] { write_all(); })) {
    // No thread any more (an event after the stop): written here, at once.
    finished_ = true;
    Batch batch = std::exchange(pending_, Batch{});
    posted_ = false;
    write(batch);
  }
}

void LiveStreamWriter::write_all() {
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (finishing_ || (!pending_.replace_all && pending_.changes.empty())) {
        posted_ = false;
        return;
      }
      batch = std::exchange(pending_, Batch{});
    }
    if (write(batch)) continue;
    {
      // Kept ahead of what was queued meanwhile (a replace queued since supersedes it), and
      // tried again shortly: a lost batch would leave the file out of step until a replace.
      std::lock_guard lock(mutex_);
      if (!pending_.replace_all) {
        for (auto& c : pending_.changes) batch.changes.push_back(std::move(c));
        pending_ = std::move(batch);
      }
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool LiveStreamWriter::write(const Batch& batch) {
  if (!db_) return true;
  bool ok = true;
  if (batch.replace_all) ok = db_->replace_all(batch.rows);
  if (ok && !batch.changes.empty()) ok = db_->apply(batch.changes);
  ++writes_;
  if (!ok) ++failures_;
  return ok;
}

void LiveStreamWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;  // a write_all between retries gives up at once
  }
  worker_.stop();  // after the write in progress; a queued write_all is dropped
  std::lock_guard lock(mutex_);
  finished_ = true;
  posted_ = false;
  Batch batch = std::exchange(pending_, Batch{});
  if (batch.replace_all || !batch.changes.empty()) write(batch);
}

}  // namespace veltrane
