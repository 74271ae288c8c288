// The broker's log on a real folder: what was recorded comes back after a reopen (sessions,
// filters, queues in order, retained messages); a compacted snapshot holds the same state as the
// records it replaces; a last record torn at any byte, or a byte flipped in the middle, is cut or
// skipped and never replayed, and the rest comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/broker_image.h"
#include "broker/broker_store.h"
#include "tests/support/test_support.h"

using namespace veltrane;
using namespace veltrane::mqtt;
using testing_support::TempDir;
using testing_support::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

MessagePtr message(const std::string& topic, const std::string& payload, std::uint8_t qos) {
  auto m = std::make_shared<Message>();
  m->topic = topic;
  m->payload = payload;
  m->qos = qos;
  return m;
}

// The image as text, for comparing one state with another.
std::string describe(const BrokerImage& image) {
  std::ostringstream out;
  for (const auto& [id, s] : image.sessions()) {
    out << "session " << s.client_id << " left " << s.left_ms << "\n";
    for (const auto& [filter, qos] : s.filters) out << "  filter " << filter << " " << +qos << "\n";
    for (const auto& [mid, qos] : s.queue) {
      const MessagePtr m = image.message(mid);
      out << "  queued " << (m ? m->topic + " " + m->payload : "<missing>") << " " << +qos << "\n";
    }
  }
  for (const auto& [topic, m] : image.retained()) {
    out << "retained " << topic << " " << m->payload << " " << +m->qos << "\n";
  }
  return out.str();
}

class BrokerStoreTest : public ::testing::Test {
 protected:
  BrokerStore::Options options() const {
    BrokerStore::Options o;
    o.folder = dir_.path() / "mqtt";
    o.sync_milliseconds = 0;
    return o;
  }
  std::unique_ptr<BrokerStore> open(BrokerImage& image, BrokerStore::Options o) {
    auto store = std::make_unique<BrokerStore>(io_);
    std::string error;
    EXPECT_TRUE(store->open(o, image, error)) << error;
    store->continue_after(image);
    return store;
  }
  std::string reopened() {
    BrokerImage image;
    auto store = open(image, options());
    store->close();
    return describe(image);
  }
  // Two sessions, a message queued for both and settled by one, filters added and removed, a
  // session gone, retained messages set, replaced and cleared.
  void record_a_history(BrokerStore& store) {
    const std::uint64_t a = store.session_begun("alpha");
    const std::uint64_t b = store.session_begun("beta");
    const std::uint64_t c = store.session_begun("gamma");
    store.subscribed(a, "rtmp/#", 1);
    store.subscribed(a, "x/+", 2);
    store.subscribed(b, "rtmp/play/+", 1);
    store.unsubscribed(a, "x/+");
    const auto m1 = message("rtmp/play/one", std::string("payload \0 one", 13), 1);
    const auto m2 = message("rtmp/play/two", "{\"n\":2}", 1);
    const auto m3 = message("x/y", std::string(70000, 'z'), 2);
    store.queued(a, m1, 1);
    store.queued(b, m1, 1);
    store.queued(a, m2, 1);
    store.queued(b, m2, 1);
    store.queued(c, m3, 2);
    store.settled(a, *m1);
    store.session_gone(c);
    store.session_left(b);
    store.retained(*message("status/a", "up", 1));
    store.retained(*message("status/b", "up", 0));
    store.retained(*message("status/a", "down", 0));
    store.retained(*message("status/b", "", 0));
  }
  std::vector<fs::path> files(const std::string& extension) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_.path() / "mqtt")) {
      if (e.path().extension() == extension) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  // The broker's loop always has work (its listener); so has this one.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
};

constexpr const char* kHistory =
    "session alpha left 0\n"
    "  filter rtmp/# 1\n"
    "  queued rtmp/play/two {\"n\":2} 1\n";

TEST_F(BrokerStoreTest, WhatWasRecordedComesBackAfterAReopen) {
  {
    BrokerImage image;
    auto store = open(image, options());
    EXPECT_TRUE(image.sessions().empty());
    record_a_history(*store);
    store->commit();
    store->close();
  }
  const std::string state = reopened();
  EXPECT_EQ(state.substr(0, std::string(kHistory).size()), kHistory) << state;
  EXPECT_NE(state.find("session beta left "), std::string::npos) << state;
  EXPECT_EQ(state.find("session gamma"), std::string::npos) << state;
  EXPECT_NE(state.find("  queued rtmp/play/one payload "), std::string::npos) << state;
  EXPECT_NE(state.find("retained status/a down 0\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("status/b"), std::string::npos) << state;
  // The image written whole reads back as the same state.
  BrokerImage image;
  open(image, options())->close();
  std::string bytes;
  image.write(bytes);
  BrokerImage copy;
  record_file::scan_frames(bytes, kBrokerLogMagic, 1, kBrokerLogMaxBody, broker_record::reads,
                           [&](std::string_view, std::string_view body) { copy.apply(body); });
  EXPECT_EQ(describe(copy), state);
  EXPECT_TRUE(copy.ended());
}

TEST_F(BrokerStoreTest, CompactionKeepsTheStateAndRemovesWhatItReplaces) {
  BrokerStore::Options o = options();
  o.compact_bytes = 4096;
  std::string expected;
  {
    BrokerImage image;
    auto store = open(image, o);
    record_a_history(*store);
    store->commit();
    // Much traffic that settles again: the log grows, the state does not.
    const std::uint64_t d = store->session_begun("delta");
    for (int i = 0; i < 3000; ++i) {
      const auto m = message("rtmp/stop/s" + std::to_string(i), "{}", 1);
      store->queued(d, m, 1);
      if (i % 1000 != 999) store->settled(d, *m);
      if (i % 50 == 0) store->commit();
      io_.poll();
    }
    store->commit();
    ASSERT_TRUE(wait_until(
        [&] {
          io_.poll();
          return store->stats().compactions >= 1 && store->stats().bytes < 64u * 1024;
        },
        20s))
        << "the settled messages stay: " << store->stats().bytes << " bytes";
    EXPECT_GT(store->stats().last_compaction_unix, 0);
    store->close();
  }
  EXPECT_EQ(files(".snap").size(), 1u);
  const std::string state = reopened();
  EXPECT_EQ(state.substr(0, std::string(kHistory).size()), kHistory) << state;
  for (const int kept : {999, 1999, 2999}) {
    EXPECT_NE(state.find("queued rtmp/stop/s" + std::to_string(kept) + " {}"), std::string::npos)
        << state;
  }
  EXPECT_EQ(state.find("rtmp/stop/s998 "), std::string::npos) << state;
  // Reopening again (a second snapshot from the first and the new segment) changes nothing.
  EXPECT_EQ(reopened(), state);
}

TEST_F(BrokerStoreTest, TornOrDamagedRecordsAreCutOrSkippedNeverReplayed) {
  {
    BrokerImage image;
    auto store = open(image, options());
    record_a_history(*store);
    store->commit();
    // The last record alone in its commit: a session that subscribes.
    const std::uint64_t e = store->session_begun("epsilon");
    store->commit();
    store->subscribed(e, "last/record", 1);
    store->commit();
    store->close();
  }
  const std::vector<fs::path> logs = files(".log");
  ASSERT_EQ(logs.size(), 1u);
  std::ifstream in(logs[0], std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string complete = reopened();
  ASSERT_NE(complete.find("session epsilon left 0\n  filter last/record 1\n"), std::string::npos);
  const std::size_t last_size = record_file::kFrameHeaderBytes + 1 + 8 + 1 + 11;
  std::string without_last = complete;
  without_last.erase(without_last.find("  filter last/record 1\n"), 23);
  const auto write = [&](const std::string& bytes) {
    for (const auto& f : fs::directory_iterator(dir_.path() / "mqtt")) fs::remove(f.path());
    std::ofstream(logs[0], std::ios::binary).write(bytes.data(), bytes.size());
  };
  // Cut at every byte offset of the last record.
  for (std::size_t keep = whole.size() - last_size; keep < whole.size(); ++keep) {
    write(whole.substr(0, keep));
    BrokerImage image;
    auto store = open(image, options());
    EXPECT_EQ(store->recovery().cut_bytes, keep - (whole.size() - last_size)) << keep;
    store->close();
    EXPECT_EQ(describe(image), without_last) << "cut at " << keep;
  }
  // A flipped byte in the record before the last (the session record of epsilon): that record
  // is skipped, the one after it (its filter, whose session is then unknown) changes nothing,
  // everything before comes back.
  std::string flipped = whole;
  flipped[whole.size() - last_size - 3] ^= 0x40;
  write(flipped);
  BrokerImage image;
  auto store = open(image, options());
  EXPECT_EQ(store->recovery().skipped, 1u);
  store->close();
  std::string without_epsilon = without_last;
  without_epsilon.erase(without_epsilon.find("session epsilon left 0\n"), 23);
  EXPECT_EQ(describe(image), without_epsilon);
}

}  // namespace
