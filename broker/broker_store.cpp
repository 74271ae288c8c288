// BrokerStore: segment files, commits, flushes on the flush thread, compaction on the compaction
// thread, and reading it all back at open. Broker thread except where a function says otherwise.
#include "broker/broker_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/log.h"

namespace veltrane::mqtt {

namespace fs = std::filesystem;
using namespace record_file;

namespace {

constexpr std::uint64_t kSegmentBytes = 64ull << 20;

std::string file_name(std::uint64_t generation, const char* extension) {
  char name[40];
  std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(generation),
                extension);
  return name;
}

// The generation a file's name gives, or 0 when it is none of the store's.
std::uint64_t generation_of(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (stem.size() != 16) return 0;
  std::uint64_t value = 0;
  for (const char c : stem) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Replays one file into image; the counts go to recovery. False when it cannot be read.
bool replay_file(const fs::path& path, BrokerImage& image, BrokerStore::Recovery& recovery) {
  const std::optional<std::string> bytes = read_whole(path);
  if (!bytes) return false;
  const ScanResult scan =
      scan_frames(*bytes, kBrokerLogMagic, 1, kBrokerLogMaxBody, broker_record::reads,
                  [&](std::string_view, std::string_view body) {
                    image.apply(body);
                    ++recovery.records;
                  });
  ++recovery.files;
  recovery.cut_bytes += scan.cut_bytes;
  recovery.skipped += scan.skipped;
  return true;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

BrokerStore::BrokerStore(boost::asio::io_context& io) : io_(io), sync_timer_(io) {}

BrokerStore::~BrokerStore() {
  close();
}

bool BrokerStore::open(const Options& options, BrokerImage& image, std::string& error) {
  options_ = options;
  recovery_ = {};
  if (!make_folder(options_.folder, error)) return false;
  std::error_code ec;
  std::map<std::uint64_t, fs::path> logs;
  std::map<std::uint64_t, fs::path> snapshots;
  std::uint64_t highest = 0;
  for (const auto& entry : fs::directory_iterator(options_.folder, ec)) {
    const fs::path& path = entry.path();
    if (path.extension() == ".tmp") {
      fs::remove(path, ec);  // a compaction or a rewrite that did not finish
      continue;
    }
    const std::uint64_t generation = generation_of(path);
    if (generation == 0) continue;
    if (path.extension() == ".log") logs[generation] = path;
    if (path.extension() == ".snap") snapshots[generation] = path;
    highest = std::max(highest, generation);
  }
  if (ec) {
    error = "cannot read " + options_.folder.string() + ": " + ec.message();
    return false;
  }
  // The newest snapshot that is whole; an older one only when the newer one is damaged.
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    BrokerImage candidate;
    Recovery found;
    if (!replay_file(it->second, candidate, found)) continue;
    if (!candidate.ended() && std::next(it) != snapshots.rend()) {
      recovery_.cut_bytes += found.cut_bytes;
      continue;
    }
    image = std::move(candidate);
    recovery_.files += found.files;
    recovery_.records += found.records;
    recovery_.cut_bytes += found.cut_bytes;
    recovery_.skipped += found.skipped;
    snapshot_generation_ = it->first;
    snapshot_bytes_ = fs::file_size(it->second, ec);
    break;
  }
  for (const auto& [generation, path] : snapshots) {
    if (generation != snapshot_generation_) fs::remove(path, ec);
  }
  for (const auto& [generation, path] : logs) {
    if (generation <= snapshot_generation_) {
      fs::remove(path, ec);  // already in the snapshot
      continue;
    }
    if (!replay_file(path, image, recovery_)) {
      error = "cannot read " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    segments_[generation] = fs::file_size(path, ec);
  }
  continue_after(image);
  generation_ = highest;
  flusher_ = std::make_unique<BackgroundWorker>();
  compactor_ = std::make_unique<BackgroundWorker>();
  alive_ = std::make_shared<bool>(true);
  open_ = true;
  const bool replayed_segments = !segments_.empty();
  if (!start_segment()) {
    error = "cannot write in " + options_.folder.string() + ": " + std::strerror(errno);
    open_ = false;
    return false;
  }
  // What the last run wrote is folded into a snapshot at once, in the background.
  if (replayed_segments) maybe_compact();
  arm_sync();
  return true;
}

void BrokerStore::continue_after(const BrokerImage& image) {
  next_session_ = std::max(next_session_, image.next_session());
  next_message_ = std::max(next_message_, image.next_message());
}

bool BrokerStore::start_segment() {
  if (fd_ >= 0) {
    const int finished = fd_;
    fd_ = -1;
    if (dirty_) {
      // Its last bytes are flushed on the flush thread, as a sync would.
      flusher_->post([finished] {
        flush_file(finished);
        close_file(finished);
      });
      dirty_ = false;
    } else {
      close_file(finished);
    }
  }
  ++generation_;
  const fs::path path = options_.folder / file_name(generation_, ".log");
  fd_ = open_file(path, kWriteNew);
  if (fd_ < 0) return false;
  segment_bytes_ = 0;
  segments_[generation_] = 0;
  if (options_.sync_milliseconds == 0) {
    flush_folder(options_.folder);
  } else {
    folder_dirty_ = true;
  }
  return true;
}

void BrokerStore::close() {
  if (!open_) return;
  commit();
  *alive_ = false;
  sync_timer_.cancel();
  // A compaction in progress finishes (its files are whole either way); nothing else starts.
  compactor_->stop();
  // The flushes already asked for (finished segments among them, whose descriptors they close)
  // all run before the flush thread ends.
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> all_flushed = flushed->get_future();
  if (flusher_->post([flushed] { flushed->set_value(); })) all_flushed.wait();
  flusher_->stop();
  if (fd_ >= 0) {
    flush_file(fd_);
    close_file(fd_);
    fd_ = -1;
  }
  flush_folder(options_.folder);
  open_ = false;
}

void BrokerStore::record(const std::string& body) {
  if (!open_) return;
  if (pending_.empty()) {
    // One commit for everything this turn of the loop records.
    boost::asio::post(io_, [this, alive = alive_] {
      if (*alive) commit();
    });
  }
  append_frame(pending_, kBrokerLogMagic, body);
}

std::uint64_t BrokerStore::session_begun(std::string_view client_id) {
  const std::uint64_t id = next_session_++;
  record(broker_record::session(id, client_id));
  return id;
}

void BrokerStore::session_gone(std::uint64_t session) {
  record(broker_record::session_gone(session));
}

void BrokerStore::session_left(std::uint64_t session) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  record(broker_record::left(session, now_ms));
}

void BrokerStore::subscribed(std::uint64_t session, std::string_view filter, std::uint8_t qos) {
  record(broker_record::subscribe(session, qos, filter));
}

void BrokerStore::unsubscribed(std::uint64_t session, std::string_view filter) {
  record(broker_record::unsubscribe(session, filter));
}

void BrokerStore::retained(const Message& message) {
  record(broker_record::retained(message));
}

void BrokerStore::queued(std::uint64_t session, const MessagePtr& message, std::uint8_t qos) {
  if (message->stored_id == 0) {
    // Written once, however many sessions queue it.
    message->stored_id = next_message_++;
    record(broker_record::message(message->stored_id, *message));
  }
  record(broker_record::queued(session, message->stored_id, qos));
}

void BrokerStore::settled(std::uint64_t session, const Message& message) {
  if (message.stored_id != 0) record(broker_record::settled(session, message.stored_id));
}

void BrokerStore::commit() {
  if (!open_ || pending_.empty()) return;
  bool ok = fd_ >= 0;
  if (ok && !write_all(fd_, pending_.data(), pending_.size())) {
    ok = false;
    truncate_file(fd_, segment_bytes_);  // no torn record stays behind
  }
  if (!ok) {
    ++stats_.write_failures;
    if (!failing_) {
      log_line(LogLevel::error, LogArea::broker,
               "MQTT persistence: cannot write to %s: %s; changes are kept in memory only until "
               "writing works again",
               options_.folder.string().c_str(), std::strerror(errno));
      failing_ = true;
    }
    pending_.clear();
    return;
  }
  if (failing_) {
    log_line(LogLevel::notice, LogArea::broker, "MQTT persistence: writing to %s works again",
             options_.folder.string().c_str());
    failing_ = false;
  }
  segment_bytes_ += pending_.size();
  segments_[generation_] = segment_bytes_;
  // A large turn (a SUBSCRIBE of many long filters, a big retained message) does not keep its
  // buffer's memory.
  if (pending_.capacity() > (1u << 20)) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  if (options_.sync_milliseconds == 0) {
    flush_file(fd_);
  } else {
    dirty_ = true;
  }
  // Segments stay small enough to be read whole by a compaction.
  if (segment_bytes_ >= kSegmentBytes) start_segment();
  maybe_compact();
}

void BrokerStore::arm_sync() {
  if (options_.sync_milliseconds <= 0) return;
  sync_timer_.expires_after(std::chrono::milliseconds(options_.sync_milliseconds));
  sync_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if ((dirty_ && fd_ >= 0) || folder_dirty_) {
      const int fd = dirty_ && fd_ >= 0 ? duplicate_file(fd_) : -1;
      const bool folder = folder_dirty_;
      dirty_ = false;
      folder_dirty_ = false;
      flusher_->post([fd, folder, path = options_.folder] {
        if (fd >= 0) {
          flush_file(fd);
          close_file(fd);
        }
        if (folder) flush_folder(path);
      });
    }
    arm_sync();
  });
}

void BrokerStore::maybe_compact() {
  if (compacting_) return;
  std::uint64_t since_snapshot = 0;
  for (const auto& [generation, bytes] : segments_) since_snapshot += bytes;
  const bool first = snapshot_generation_ == 0 && segments_.size() > 1;
  if (!first && since_snapshot < std::max(options_.compact_bytes, 2 * snapshot_bytes_)) return;
  if (since_snapshot < retry_after_bytes_) return;
  if (segment_bytes_ > 0 && !start_segment()) return;
  // Everything before the new segment goes into the snapshot.
  const std::uint64_t upto = generation_ - 1;
  std::vector<fs::path> inputs;
  if (snapshot_generation_ != 0) {
    inputs.push_back(options_.folder / file_name(snapshot_generation_, ".snap"));
  }
  for (const auto& [generation, bytes] : segments_) {
    if (generation <= upto) inputs.push_back(options_.folder / file_name(generation, ".log"));
  }
  if (inputs.empty()) return;
  compacting_ = true;
  const fs::path output = options_.folder / file_name(upto, ".snap");
  compactor_->post([this, inputs, output, upto, alive = alive_] {
    // The compaction thread: these files are no longer written.
    const auto started = std::chrono::steady_clock::now();
    BrokerImage image;
    Recovery ignored;
    bool ok = true;
    for (const auto& path : inputs) ok = replay_file(path, image, ignored) && ok;
    // Written as it is made, to a file beside the others, renamed into place once whole.
    const fs::path temporary = output.string() + ".tmp";
    const int fd = open_file(temporary, kWriteNew);
    std::uint64_t size = 0;
    ok = ok && fd >= 0;
    const auto spill = [&](std::string& bytes) {
      ok = ok && write_all(fd, bytes.data(), bytes.size());
      size += bytes.size();
      bytes.clear();
    };
    std::string bytes;
    if (ok) {
      image.write(bytes, spill);
      spill(bytes);
      ok = ok && flush_file(fd);
    }
    if (fd >= 0) close_file(fd);
    std::error_code ec;
    if (ok) fs::rename(temporary, output, ec);
    ok = ok && !ec;
    if (ok) {
      flush_folder(output.parent_path());
      for (const auto& path : inputs) {
        if (path != output) fs::remove(path, ec);
      }
    } else {
      fs::remove(temporary, ec);
      log_line(LogLevel::error, LogArea::broker, "MQTT persistence: compaction into %s failed",
               output.string().c_str());
    }
    image = BrokerImage();
#if defined(__GLIBC__)
    malloc_trim(0);  // the image of a large state is given back at once
#endif
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    boost::asio::post(io_, [this, alive, upto, size, seconds, ok] {
      if (*alive) compacted(upto, size, seconds, ok);
    });
  });
}

void BrokerStore::compacted(std::uint64_t generation, std::uint64_t snapshot_bytes, double seconds,
                            bool ok) {
  compacting_ = false;
  if (!ok) {
    std::uint64_t since_snapshot = 0;
    for (const auto& [g, bytes] : segments_) since_snapshot += bytes;
    retry_after_bytes_ = since_snapshot + options_.compact_bytes;
    return;
  }
  retry_after_bytes_ = 0;
  for (auto it = segments_.begin(); it != segments_.end() && it->first <= generation;) {
    it = segments_.erase(it);
  }
  snapshot_generation_ = generation;
  snapshot_bytes_ = snapshot_bytes;
  ++stats_.compactions;
  stats_.last_compaction_unix = wall_seconds();
  stats_.last_compaction_seconds = seconds;
  // What was written meanwhile may be due already.
  maybe_compact();
}

BrokerStore::Stats BrokerStore::stats() const {
  Stats stats = stats_;
  stats.bytes = snapshot_bytes_ + pending_.size();
  for (const auto& [generation, bytes] : segments_) stats.bytes += bytes;
  return stats;
}

}  // namespace veltrane::mqtt
