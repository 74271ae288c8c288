// EventSpool: segment files, record framing and CRC checks, recovery at open, the acknowledged
// mark, the byte and free-space bounds. Web thread (append) and publishing thread (the rest),
// under one mutex.
#include "publisher/event_spool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>

#include "common/record_file.h"

namespace veltrane {

namespace {

namespace fs = std::filesystem;
using namespace record_file;

constexpr Magic kMagic{'V', 'S', 'P', '1'};
constexpr std::size_t kHeaderBytes = kFrameHeaderBytes;
// Eight bytes of sequence and two of topic length start every body, ahead of the topic and
// payload.
constexpr std::size_t kBodyFixedBytes = 10;         // sequence, topic length
constexpr std::uint32_t kMaxBodyBytes = 64u << 20;  // far above any event's size
constexpr const char* kMarkFile = "acknowledged";
constexpr std::uint64_t kReadChunkBytes = 256u << 10;

// Segments are opened for appending from their start.
const int kWriteFlags = kAppend;
const int kReadFlags = kRead;
const int kReadWriteFlags = kReadWrite;

// Monotonic seconds for segment ages only; recovered segments get a fresh value at open, so ages
// restart with the process.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The payload's length is not stored: it is whatever of the frame's body follows the topic. Append
// rejects topics over 0xffff bytes, so the u16 cast never truncates. Topic "a/b" with a 5-byte
// payload gives an 18-byte body.
std::string encode_record(std::uint64_t sequence, std::string_view topic,
                          std::string_view payload) {
  std::string body;
  body.reserve(kBodyFixedBytes + topic.size() + payload.size());
  put_u64(body, sequence);
  put_u16(body, static_cast<std::uint16_t>(topic.size()));
  body.append(topic);
  body.append(payload);
  std::string record;
  record.reserve(kHeaderBytes + body.size());
  append_frame(record, kMagic, body);
  return record;
}

// The record that starts at `at` in bytes, when it is whole and its checksum holds.
struct Parsed {
  std::size_t size = 0;  // header and body
  EventSpool::Record record;
};
// A body whose checksum holds and whose topic fits in it.
bool body_reads(std::string_view body) {
  // Reads the u16 topic length at offset 8. A 12-byte body claiming a 3-byte topic fails, because
  // 10 + 3 > 12.
  return kBodyFixedBytes + static_cast<std::size_t>(get_le(body, 8, 2)) <= body.size();
}
EventSpool::Record record_of(std::string_view body) {
  const auto topic_length = static_cast<std::size_t>(get_le(body, 8, 2));
  EventSpool::Record record;
  record.sequence = get_le(body, 0, 8);
  record.topic.assign(body.substr(kBodyFixedBytes, topic_length));
  record.payload.assign(body.substr(kBodyFixedBytes + topic_length));
  return record;
}
std::optional<Parsed> parse_record(std::string_view bytes, std::size_t at) {
  const auto frame = parse_frame(bytes, at, kMagic, kBodyFixedBytes, kMaxBodyBytes);
  if (!frame || !body_reads(frame->body)) return std::nullopt;
  return Parsed{frame->size, record_of(frame->body)};
}

// Sixteen zero-padded hex digits make name order equal sequence order, which open relies on when
// it sorts the paths.
std::string segment_name(std::uint64_t first) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.log", static_cast<unsigned long long>(first));
  return name;
}

}  // namespace

EventSpool::~EventSpool() {
  close();
}

bool EventSpool::open(const Options& options, std::string& error) {
  std::lock_guard lock(mutex_);
  options_ = options;
  recovery_ = {};
  if (!make_folder(options_.folder, error)) return false;
  std::error_code ec;
  // The acknowledged mark; unreadable means "nothing known acknowledged": all is sent again.
  mark_fd_ = open_file(options_.folder / kMarkFile, kReadWriteFlags);
  if (mark_fd_ < 0) {
    error = "cannot open " + (options_.folder / kMarkFile).string() + ": " + std::strerror(errno);
    return false;
  }
  // The mark file holds 12 bytes: the u64 mark and the CRC-32 of those 8 bytes. A short read or a
  // bad CRC leaves mark_ at 1, so every record on disk is sent again. Sequence 0 is never used,
  // because append returns 0 on failure.
  std::string mark_bytes(12, '\0');
  mark_ = 1;
  if (read_all_at(mark_fd_, mark_bytes.data(), mark_bytes.size(), 0) &&
      crc32(std::string_view(mark_bytes).substr(0, 8)) == get_le(mark_bytes, 8, 4)) {
    mark_ = std::max<std::uint64_t>(1, get_le(mark_bytes, 0, 8));
  }
  written_mark_ = mark_;

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(options_.folder, ec)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  segments_.clear();
  acknowledged_above_.clear();
  bytes_ = 0;
  // Starting at mark_ - 1 makes next_sequence_ equal mark_ when no records survive, so an
  // acknowledged sequence is never issued again. With mark 50 and no files, the next append gets
  // 50.
  std::uint64_t highest = mark_ - 1;
  // A zero marks the first record of the whole scan, across all files, which may raise mark_ to
  // its own sequence.
  recover_previous_ = 0;
  for (const auto& path : files) {
    Segment segment;
    if (!recover_segment(path, segment)) {
      error = last_error_;
      return false;
    }
    // Empty segments and segments whose records all lie below the mark are deleted rather than
    // kept.
    if (segment.records == 0 || segment.last < mark_) {
      fs::remove(path, ec);
      continue;
    }
    highest = std::max(highest, segment.last);
    segment.since = steady_seconds();
    bytes_ += segment.bytes;
    segments_.push_back(segment);
  }
  // acknowledged_above_ is kept as a min-heap; recovery filled it with gap sequences in no
  // particular order.
  std::make_heap(acknowledged_above_.begin(), acknowledged_above_.end(), std::greater<>());
  next_sequence_ = highest + 1;
  // Records below replay_end_ were written by an earlier run; read counts them in replayed_.
  replay_end_ = next_sequence_;
  replayed_ = 0;
  for (const auto& segment : segments_) {
    recovery_.records += segment.records;
    if (segment.first < mark_)
      recovery_.records -= std::min(segment.records, mark_ - segment.first);
  }
  read_segment_ = segments_.empty() ? next_sequence_ : segments_.front().first;
  read_offset_ = 0;
  dropped_ = 0;
  dropping_ = false;
  drop_episode_new_ = false;
  open_ = true;
  // Every open starts a new, empty write segment; recovered segments are only read and removed
  // afterwards.
  if (!start_segment(next_sequence_)) {
    error = last_error_;
    open_ = false;
    return false;
  }
  // The gap sequences added during recovery can move the mark and delete old segments right away.
  remove_acknowledged_locked();
  return true;
}

// Reads one segment whole, keeps its valid records and rewrites it when anything was cut or
// skipped, so that the files hold only valid records afterwards.
bool EventSpool::recover_segment(const fs::path& path, Segment& segment) {
  const std::optional<std::string> bytes = read_whole(path);
  if (!bytes) {
    note_error_locked("cannot read " + path.string() + ": " + std::strerror(errno));
    return false;
  }
  std::string kept;
  kept.reserve(bytes->size());
  segment.path = path;
  segment.first = 0;
  const ScanResult scan =
      scan_frames(*bytes, kMagic, kBodyFixedBytes, kMaxBodyBytes, body_reads,
                  [&](std::string_view frame, std::string_view body) {
                    const std::uint64_t sequence = get_le(body, 0, 8);
                    // The first valid record on disk raises the mark to its own sequence.
                    if (recover_previous_ == 0) {
                      // Nothing older than the oldest record on disk can still be held.
                      mark_ = std::max(mark_, sequence);
                    } else if (sequence > recover_previous_ + 1) {
                      // Sequences lost to a cut or a skipped stretch will never be acknowledged:
                      // they count as settled, so that the mark moves past them. (At most the few
                      // records of the stretch.)
                      for (std::uint64_t s = std::max(recover_previous_ + 1, mark_);
                           s < sequence && acknowledged_above_.size() < (1u << 20); ++s) {
                        acknowledged_above_.push_back(s);
                      }
                    }
                    // Taking the maximum keeps an out-of-order lower sequence from moving the gap
                    // baseline back.
                    recover_previous_ = std::max(recover_previous_, sequence);
                    if (segment.records == 0) segment.first = sequence;
                    segment.last = sequence;
                    ++segment.records;
                    kept.append(frame);
                  });
  recovery_.cut_bytes += scan.cut_bytes;
  recovery_.skipped_records += scan.skipped;
  segment.bytes = kept.size();
  // An untouched file is not rewritten; segment.bytes equals the kept bytes in both cases.
  if (!scan.changed()) return true;
  std::string error;
  if (!replace_file(path, kept, error)) {
    note_error_locked("cannot rewrite " + path.string() + ": " + error);
    return false;
  }
  return true;
}

// A dirty previous segment is handed to sync to be flushed and closed, so the web thread never
// waits on the disk here. last = first - 1 marks the segment empty. O_TRUNC empties any file
// already bearing this name. The folder is flushed so that the new entry lasts.
bool EventSpool::start_segment(std::uint64_t first) {
  if (write_fd_ >= 0) {
    // The finished segment is flushed by the next sync, outside the lock, not here on the web
    // thread.
    if (dirty_) {
      unflushed_fds_.push_back(write_fd_);
      dirty_ = false;
    } else {
      close_file(write_fd_);
    }
    write_fd_ = -1;
  }
  Segment segment;
  segment.first = first;
  segment.last = first - 1;
  segment.since = steady_seconds();
  segment.path = options_.folder / segment_name(first);
  write_fd_ = open_file(segment.path, kWriteFlags | O_TRUNC);
  if (write_fd_ < 0) {
    note_error_locked("cannot write " + segment.path.string() + ": " + std::strerror(errno));
    return false;
  }
  segments_.push_back(segment);
  if (options_.sync_every_append) {
    flush_folder(options_.folder);
  } else {
    folder_dirty_ = true;
  }
  return true;
}

// Flushes the finished segments first, then the current one, then writes the mark.
void EventSpool::close() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  for (const int fd : unflushed_fds_) {
    flush_file(fd);
    close_file(fd);
  }
  unflushed_fds_.clear();
  if (write_fd_ >= 0) {
    flush_file(write_fd_);
    close_file(write_fd_);
    write_fd_ = -1;
  }
  write_mark_locked();
  if (read_fd_ >= 0) close_file(read_fd_);
  read_fd_ = -1;
  if (mark_fd_ >= 0) close_file(mark_fd_);
  mark_fd_ = -1;
  segments_.clear();
  open_ = false;
}

// Returns the new record's sequence, or 0 when the spool is closed, the topic is over 65535 bytes,
// a segment cannot be started, or the write fails.
std::uint64_t EventSpool::append(std::string_view topic, std::string_view payload) {
  std::lock_guard lock(mutex_);
  if (!open_ || write_fd_ < 0 || topic.size() > 0xffff) return 0;
  const std::string record = encode_record(next_sequence_, topic, payload);
  // The bounds: total bytes, and the disk's free space when a segment is full.
  bool dropped_now = false;
  // Rotation happens only once the segment holds a record, so a record larger than segment_bytes
  // still goes alone into an empty segment.
  if (segments_.back().bytes + record.size() > options_.segment_bytes &&
      segments_.back().records > 0) {
    if (!start_segment(next_sequence_)) return 0;
    std::error_code ec;
    const auto space = fs::space(options_.folder, ec);
    // One segment per new segment: the space comes back as the files go.
    if (!ec && space.available < options_.min_free_bytes + record.size() && segments_.size() > 1) {
      drop_oldest_locked();
      dropped_now = true;
    }
  }
  // The newest segment is never dropped, so bytes_ can exceed max_bytes while it is the only one.
  // With a 100 MB bound, 99.9 MB held and a 200 KB record, the oldest segment goes.
  while (bytes_ + record.size() > options_.max_bytes && segments_.size() > 1) {
    drop_oldest_locked();
    dropped_now = true;
  }
  Segment& segment = segments_.back();
  if (!write_all(write_fd_, record.data(), record.size())) {
    note_error_locked(std::string("cannot append to the spool: ") + std::strerror(errno));
    // The counters have not moved yet, so the failed record uses no sequence.
    truncate_file(write_fd_, segment.bytes);  // no torn record stays behind
    return 0;
  }
  if (options_.sync_every_append && !flush_file(write_fd_)) {
    note_error_locked(std::string("cannot flush the spool: ") + std::strerror(errno));
  }
  const std::uint64_t sequence = next_sequence_++;
  if (segment.records == 0) segment.since = steady_seconds();
  segment.last = sequence;
  ++segment.records;
  segment.bytes += record.size();
  bytes_ += record.size();
  dirty_ = !options_.sync_every_append;
  // Clearing dropping_ only below half of max_bytes keeps the drops of one squeeze in a single
  // report.
  if (!dropped_now && bytes_ < options_.max_bytes / 2) dropping_ = false;
  return sequence;
}

// A cursor (read_segment_, read_offset_) moves forward over the records; records below the mark
// are skipped. Read stops at max records, at the end of the newest segment, or when a file will
// not open.
void EventSpool::read(std::size_t max, std::vector<Record>& out) {
  std::lock_guard lock(mutex_);
  while (open_ && out.size() < max) {
    auto segment = std::find_if(segments_.begin(), segments_.end(),
                                [&](const Segment& s) { return s.first == read_segment_; });
    // The cursor's segment was dropped or removed. The oldest one left is newer, so no record is
    // read twice.
    if (segment == segments_.end()) {
      // Its segment was dropped: go on at the oldest that is left.
      if (segments_.empty()) return;
      segment = segments_.begin();
      read_segment_ = segment->first;
      read_offset_ = 0;
    }
    // A newest segment may still grow, so the cursor waits at its end instead of moving on.
    if (read_offset_ >= segment->bytes) {
      if (std::next(segment) == segments_.end()) return;
      read_segment_ = std::next(segment)->first;
      read_offset_ = 0;
      continue;
    }
    if (read_fd_ < 0 || read_fd_segment_ != segment->first) {
      if (read_fd_ >= 0) close_file(read_fd_);
      read_fd_ = open_file(segment->path, kReadFlags);
      read_fd_segment_ = segment->first;
      if (read_fd_ < 0) {
        note_error_locked("cannot read " + segment->path.string());
        return;
      }
    }
    // Records are read from a chunk of the file, refilled when the next one is not whole in it.
    const auto in_chunk = [&](std::uint64_t size) {
      return chunk_segment_ == segment->first && read_offset_ >= chunk_start_ &&
             read_offset_ + size <= chunk_start_ + chunk_.size();
    };
    // Reads at least 256 KiB, capped at what the segment holds past the cursor. At offset 1000 of
    // a 100 KiB segment it reads 101400 bytes. A failed read empties the chunk, so the record
    // counts as damaged.
    const auto refill = [&](std::uint64_t want) {
      const std::uint64_t size =
          std::min<std::uint64_t>(segment->bytes - read_offset_, std::max(want, kReadChunkBytes));
      chunk_.resize(static_cast<std::size_t>(size));
      chunk_segment_ = segment->first;
      chunk_start_ = read_offset_;
      if (!read_all_at(read_fd_, chunk_.data(), chunk_.size(), read_offset_)) chunk_.clear();
    };
    std::optional<Parsed> parsed;
    if (!in_chunk(kHeaderBytes)) refill(kHeaderBytes);
    if (in_chunk(kHeaderBytes)) {
      const auto at = static_cast<std::size_t>(read_offset_ - chunk_start_);
      // The body length sits at offset 4 of the header. It is checked against the bytes left
      // before any larger read, so a corrupt length cannot make one.
      const std::uint64_t whole = kHeaderBytes + get_le(chunk_, at + 4, 4);
      if (whole <= segment->bytes - read_offset_) {
        if (!in_chunk(whole)) refill(whole);
        if (in_chunk(whole)) {
          parsed = parse_record(chunk_, static_cast<std::size_t>(read_offset_ - chunk_start_));
        }
      }
    }
    if (!parsed) {
      // What this process wrote no longer reads back: give up the rest of the segment.
      note_error_locked("the spool segment " + segment->path.string() + " reads back damaged");
      read_offset_ = segment->bytes;
      continue;
    }
    read_offset_ += parsed->size;
    if (parsed->record.sequence < mark_) continue;
    if (parsed->record.sequence < replay_end_) ++replayed_;
    out.push_back(std::move(parsed->record));
  }
}

// Sequences below the mark are already settled, and those at or above next_sequence_ were never
// issued; both are ignored.
void EventSpool::acknowledge(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (!open_ || sequence < mark_ || sequence >= next_sequence_) return;
  acknowledged_above_.push_back(sequence);
  std::push_heap(acknowledged_above_.begin(), acknowledged_above_.end(), std::greater<>());
  remove_acknowledged_locked();
}

// Pops the heap's minimum while it is at or below the mark, advancing the mark on each match. With
// mark 5 and {5, 6, 8}, the mark becomes 7 and 8 stays.
void EventSpool::remove_acknowledged_locked() {
  while (!acknowledged_above_.empty() && acknowledged_above_.front() <= mark_) {
    if (acknowledged_above_.front() == mark_) ++mark_;
    std::pop_heap(acknowledged_above_.begin(), acknowledged_above_.end(), std::greater<>());
    acknowledged_above_.pop_back();
  }
  std::error_code ec;
  // Whole leading segments below the mark are deleted, but never the last one, which is the write
  // segment.
  while (segments_.size() > 1 && segments_.front().last < mark_) {
    if (read_fd_ >= 0 && read_fd_segment_ == segments_.front().first) {
      close_file(read_fd_);
      read_fd_ = -1;
    }
    fs::remove(segments_.front().path, ec);
    bytes_ -= segments_.front().bytes;
    segments_.pop_front();
  }
}

// With an oldest segment of 10..19, mark 12 and acknowledged {14, 15, 25}: 8 records are at or
// above the mark, 2 of them acknowledged, so 6 are added to dropped_, the heap keeps {25}, and the
// mark becomes 20.
void EventSpool::drop_oldest_locked() {
  const Segment& oldest = segments_.front();
  if (oldest.last >= mark_) {
    std::uint64_t unacknowledged = oldest.last - std::max(oldest.first, mark_) + 1;
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t s : acknowledged_above_) {
      if (s <= oldest.last) {
        if (unacknowledged > 0) --unacknowledged;
      } else {
        kept.push_back(s);
      }
    }
    acknowledged_above_ = std::move(kept);
    std::make_heap(acknowledged_above_.begin(), acknowledged_above_.end(), std::greater<>());
    dropped_ += unacknowledged;
    mark_ = oldest.last + 1;
  }
  // The first drop since dropping_ was cleared sets the flag that take_drop_report hands out once.
  if (!dropping_) drop_episode_new_ = true;
  dropping_ = true;
  if (read_fd_ >= 0 && read_fd_segment_ == oldest.first) {
    close_file(read_fd_);
    read_fd_ = -1;
  }
  std::error_code ec;
  fs::remove(oldest.path, ec);
  bytes_ -= oldest.bytes;
  segments_.pop_front();
  remove_acknowledged_locked();
}

// The write descriptor is duplicated so that a rotation or close under the lock can close
// write_fd_ while this flush still runs. The mark is written after the data flushes.
void EventSpool::sync() {
  // The flush runs outside the lock, on a copy of the descriptor, so that appends on the web
  // thread never wait for the disk.
  int fd = -1;
  bool folder = false;
  std::vector<int> finished;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    finished.swap(unflushed_fds_);
    if (dirty_ && write_fd_ >= 0) {
      fd = duplicate_file(write_fd_);
      dirty_ = false;
    }
    folder = folder_dirty_;
    folder_dirty_ = false;
  }
  bool flushed = true;
  for (const int done : finished) {
    flushed = flush_file(done) && flushed;
    close_file(done);
  }
  if (fd >= 0) {
    flushed = flush_file(fd) && flushed;
    close_file(fd);
  }
  if (folder) flush_folder(options_.folder);
  std::lock_guard lock(mutex_);
  if (!flushed) note_error_locked(std::string("cannot flush the spool: ") + std::strerror(errno));
  write_mark_locked();
}

// Writes the 12 bytes that open reads back. written_mark_ advances only after a full write, so a
// short write is tried again at the next sync or close.
void EventSpool::write_mark_locked() {
  if (mark_fd_ < 0 || mark_ == written_mark_) return;
  std::string bytes;
  put_u64(bytes, mark_);
  put_u32(bytes, crc32(bytes));
  if (write_at(mark_fd_, bytes.data(), bytes.size(), 0) == static_cast<long long>(bytes.size())) {
    written_mark_ = mark_;
  }
}

// Segments 10..19 and 20..24 with mark 15 and acknowledged {17, 21} give 5 + 5 - 2 = 8 held.
std::uint64_t EventSpool::held_locked() const {
  std::uint64_t held = 0;
  for (const auto& segment : segments_) {
    if (segment.records == 0 || segment.last < mark_) continue;
    held += segment.last - std::max(segment.first, mark_) + 1;
  }
  return held - std::min<std::uint64_t>(held, acknowledged_above_.size());
}

EventSpool::Stats EventSpool::stats() {
  std::lock_guard lock(mutex_);
  Stats stats;
  stats.events = held_locked();
  stats.bytes = bytes_;
  stats.dropped = dropped_;
  stats.replayed = replayed_;
  for (const auto& segment : segments_) {
    // The first segment still holding sequences at or above the mark gives the age, measured from
    // its since.
    if (segment.records > 0 && segment.last >= mark_) {
      stats.oldest_age_seconds = steady_seconds() - segment.since;
      break;
    }
  }
  return stats;
}

std::string EventSpool::last_error() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// Returns true once per drop episode, with the running total in dropped_total.
bool EventSpool::take_drop_report(std::uint64_t& dropped_total) {
  std::lock_guard lock(mutex_);
  dropped_total = dropped_;
  const bool report = drop_episode_new_;
  drop_episode_new_ = false;
  return report;
}

void EventSpool::note_error_locked(const std::string& what) {
  last_error_ = what;
}

}  // namespace veltrane
