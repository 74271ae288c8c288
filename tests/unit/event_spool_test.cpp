// The event spool on a real folder: what was appended and not acknowledged comes back after a
// reopen, in order; a record torn at any byte or with a flipped byte is cut or skipped, never
// handed out; the byte bound drops the oldest and counts them; acknowledged segments go.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "publisher/event_spool.h"
#include "tests/support/test_support.h"

using namespace veltrane;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string topic_of(int n) {
  return "rtmp/play/s" + std::to_string(n);
}
std::string payload_of(int n) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"xxxxxxxx\"}";
}

class EventSpoolTest : public ::testing::Test {
 protected:
  EventSpool::Options options() const {
    EventSpool::Options o;
    o.folder = dir_.path() / "spool";
    o.min_free_bytes = 0;
    return o;
  }
  void open(EventSpool& spool, EventSpool::Options o) {
    std::string error;
    ASSERT_TRUE(spool.open(o, error)) << error;
  }
  void append(EventSpool& spool, int from, int to) {
    for (int n = from; n <= to; ++n) ASSERT_NE(spool.append(topic_of(n), payload_of(n)), 0u);
  }
  // The event numbers read gives out, each checked against its bytes.
  std::vector<int> read_all(EventSpool& spool) {
    std::vector<EventSpool::Record> records;
    spool.read(1000000, records);
    std::vector<int> numbers;
    for (const auto& r : records) {
      const int n = std::stoi(r.topic.substr(std::string("rtmp/play/s").size()));
      EXPECT_EQ(r.payload, payload_of(n)) << "record " << n;
      numbers.push_back(n);
    }
    return numbers;
  }
  std::vector<fs::path> segments() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_.path() / "spool")) {
      if (e.path().extension() == ".log") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
  }

  TempDir dir_;
};

TEST_F(EventSpoolTest, WhatWasNotAcknowledgedComesBackInOrderAfterAReopen) {
  {
    EventSpool spool;
    open(spool, options());
    append(spool, 1, 10);
    std::vector<EventSpool::Record> first;
    spool.read(4, first);
    ASSERT_EQ(first.size(), 4u);
    for (const auto& r : first) {
      if (r.sequence != 4) spool.acknowledge(r.sequence);  // 4 is still on its way
    }
    EXPECT_EQ(spool.stats().events, 7u);
    spool.sync();
  }  // closed
  EventSpool again;
  open(again, options());
  EXPECT_EQ(again.recovery().records, 7u);
  EXPECT_EQ(read_all(again), range(4, 10));
  // New events follow the old ones, with sequences after theirs.
  append(again, 11, 12);
  EXPECT_EQ(read_all(again), range(11, 12));
  EXPECT_EQ(again.stats().replayed, 7u);
}

// Cut the segment at every byte offset of its last record (a crash or a full disk in the middle
// of a write): the first records come back, nothing of the torn one, and the spool goes on.
TEST_F(EventSpoolTest, ATornLastRecordIsCutAtEveryOffset) {
  {
    EventSpool spool;
    open(spool, options());
    append(spool, 1, 2);
  }
  const fs::path segment = segments().front();
  const std::size_t two_records = fs::file_size(segment);
  {
    EventSpool spool;
    open(spool, options());
    append(spool, 3, 3);
  }
  // The reopen started a segment of its own for event 3.
  const fs::path last = segments().back();
  const std::string whole = bytes_of(last);
  ASSERT_GT(whole.size(), 0u);
  ASSERT_EQ(fs::file_size(segment), two_records);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_bytes(last, whole.substr(0, cut));
    EventSpool spool;
    open(spool, options());
    EXPECT_EQ(spool.recovery().cut_bytes, cut);
    EXPECT_EQ(read_all(spool), range(1, 2));
    append(spool, 3, 3);
    EXPECT_EQ(read_all(spool), range(3, 3));
    spool.close();
    // Back to the state before this round: the two first events and the torn third.
    for (const auto& f : segments()) {
      if (f != segment && f != last) fs::remove(f);
    }
  }
}

// A flipped byte anywhere in a record in the middle: that record is skipped, its neighbours
// come back; the same byte in the last record cuts it.
TEST_F(EventSpoolTest, AFlippedByteLosesOnlyItsOwnRecord) {
  {
    EventSpool spool;
    open(spool, options());
    append(spool, 1, 3);
  }
  const fs::path segment = segments().front();
  const std::string whole = bytes_of(segment);
  const std::size_t record = whole.size() / 3;  // the three records have the same size
  const struct {
    const char* where;
    std::size_t offset;
  } cases[] = {{"magic", 0},     {"length", 5}, {"checksum", 9},
               {"sequence", 13}, {"topic", 25}, {"payload", record - 1}};
  for (const auto& c : cases) {
    for (const int victim : {2, 3}) {
      SCOPED_TRACE(std::string(c.where) + " of record " + std::to_string(victim));
      std::string damaged = whole;
      damaged[(victim - 1) * record + c.offset] ^= 0x20;
      write_bytes(segment, damaged);
      EventSpool spool;
      open(spool, options());
      EXPECT_GT(spool.recovery().cut_bytes, 0u);
      const std::vector<int> expected =
          victim == 2 ? std::vector<int>{1, 3} : std::vector<int>{1, 2};
      EXPECT_EQ(read_all(spool), expected);
      // The mark moves past the lost one: acknowledging the rest empties the spool.
      spool.acknowledge(1);
      spool.acknowledge(victim == 2 ? 3 : 2);
      EXPECT_EQ(spool.stats().events, 0u);
      spool.close();
      // Back to the three records as written, nothing acknowledged.
      for (const auto& f : segments()) {
        if (f != segment) fs::remove(f);
      }
      fs::remove(dir_.path() / "spool" / "acknowledged");
    }
  }
}

TEST_F(EventSpoolTest, PastItsBoundTheOldestAreDroppedAndCounted) {
  EventSpool::Options o = options();
  o.segment_bytes = 600;
  o.max_bytes = 3000;
  EventSpool spool;
  open(spool, o);
  append(spool, 1, 200);
  const auto stats = spool.stats();
  EXPECT_LE(stats.bytes, o.max_bytes);
  EXPECT_GT(stats.dropped, 0u);
  std::uint64_t dropped = 0;
  EXPECT_TRUE(spool.take_drop_report(dropped));
  EXPECT_EQ(dropped, stats.dropped);
  EXPECT_FALSE(spool.take_drop_report(dropped)) << "one report per episode";
  // What is left is the newest, whole and in order, and it adds up.
  const auto left = read_all(spool);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left, range(200 - static_cast<int>(left.size()) + 1, 200));
  EXPECT_EQ(left.size() + stats.dropped, 200u);
}

TEST_F(EventSpoolTest, AcknowledgedSegmentsAreRemoved) {
  EventSpool::Options o = options();
  o.segment_bytes = 600;
  EventSpool spool;
  open(spool, o);
  append(spool, 1, 100);
  EXPECT_GT(segments().size(), 5u);
  std::vector<EventSpool::Record> records;
  spool.read(1000, records);
  ASSERT_EQ(records.size(), 100u);
  // Out of order, as acknowledgements after a reconnect can come.
  for (auto it = records.rbegin(); it != records.rend(); ++it) spool.acknowledge(it->sequence);
  EXPECT_EQ(spool.stats().events, 0u);
  EXPECT_EQ(segments().size(), 1u) << "only the segment being written stays";
  spool.sync();
  spool.close();
  EventSpool again;
  open(again, o);
  EXPECT_EQ(again.recovery().records, 0u);
  EXPECT_TRUE(read_all(again).empty());
}

}  // namespace
