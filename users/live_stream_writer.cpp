// LiveStreamWriter: the queue of changes to tbLiveStream and the thread that writes them.
#include "users/live_stream_writer.h"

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
      if (!pending_.replace_all && pending_.changes.empty()) {
        posted_ = false;
        return;
      }
      batch = std::exchange(pending_, Batch{});
    }
    write(batch);
  }
}

void LiveStreamWriter::write(const Batch& batch) {
  if (!db_) return;
  bool ok = true;
  if (batch.replace_all) ok = db_->replace_all(batch.rows);
  if (ok && !batch.changes.empty()) ok = db_->apply(batch.changes);
  ++writes_;
  if (!ok) ++failures_;
}

void LiveStreamWriter::finish() {
  worker_.stop();  // after the write in progress; a queued write_all is dropped
  std::lock_guard lock(mutex_);
  finished_ = true;
  posted_ = false;
  Batch batch = std::exchange(pending_, Batch{});
  if (batch.replace_all || !batch.changes.empty()) write(batch);
}

}  // namespace veltrane
