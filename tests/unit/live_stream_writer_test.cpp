// The live set's writer on a real SQLite file: the caller never waits for the disk (changes
// queued while another connection holds live.db locked, even past the busy timeout, are written
// once it lets go, in their order), a replace drops what was queued before it, and an orderly
// end writes what is queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "users/live_stream_writer.h"
#include "users/sql.h"

using namespace veltrane;
using namespace testing_support;

namespace {

LiveStreamRow row(std::string name, std::string client = "1") {
  return LiveStreamRow{std::move(name), "10.0.0.5:1935", "live", std::move(client), 0, 1000};
}

LiveStreamDb::Change put(std::string name, std::string client = "1") {
  return {true, row(std::move(name), std::move(client))};
}

LiveStreamDb::Change drop(std::string name, std::string client = "1") {
  return {false, row(std::move(name), std::move(client))};
}

// The names in the table, read through a connection of the test's own.
std::vector<std::string> names_in(const std::string& path) {
  SqlConnection connection;
  EXPECT_TRUE(connection.open(path.c_str()));
  std::vector<std::string> names;
  SqlStatement statement(&connection);
  if (!statement.prepare("SELECT [name] FROM [tbLiveStream] ORDER BY [name];")) return names;
  const auto cursor = statement.cursor();
  while (cursor->next()) names.emplace_back(cursor->column_text(0));
  return names;
}

}  // namespace

TEST(LiveStreamWriterTest, ChangesQueuedWhileTheFileIsLockedAreWrittenAfterInTheirOrder) {
  TempDir dir;
  const std::string path = (dir.path() / "live.db").string();
  LiveStreamWriter writer;
  std::vector<LiveStreamRow> restored;
  ASSERT_TRUE(writer.open(path.c_str(), restored));
  EXPECT_TRUE(restored.empty());

  SqlConnection locker;
  ASSERT_TRUE(locker.open(path.c_str()));
  ASSERT_TRUE(locker.exec("BEGIN EXCLUSIVE;"));
  // A caller that wrote these itself would wait for the lock and then fail; queued, they wait
  // on the writer's thread.
  writer.queue({put("a"), put("b")});
  writer.queue({drop("a"), put("a", "2"), drop("b", "other client")});
  // Held past the busy timeout: the first write is refused and tried again.
  ASSERT_TRUE(wait_until([&] { return writer.failures() > 0; }, 30s));
  writer.queue({put("c")});
  ASSERT_TRUE(locker.exec("COMMIT;"));

  ASSERT_TRUE(wait_until([&] {
    return names_in(path) == std::vector<std::string>{"a", "b", "c"};
  }));
  writer.finish();
  std::vector<LiveStreamRow> again;
  LiveStreamWriter reopened;
  ASSERT_TRUE(reopened.open(path.c_str(), again));
  ASSERT_EQ(again.size(), 3u);
  for (const LiveStreamRow& r : again) {
    if (r.name == "a") EXPECT_EQ(r.client_id, "2");
  }
}

TEST(LiveStreamWriterTest, AReplaceDropsWhatWasQueuedAndAnOrderlyEndWritesTheRest) {
  TempDir dir;
  const std::string path = (dir.path() / "live.db").string();
  {
    LiveStreamWriter writer;
    std::vector<LiveStreamRow> restored;
    ASSERT_TRUE(writer.open(path.c_str(), restored));
    SqlConnection locker;
    ASSERT_TRUE(locker.open(path.c_str()));
    ASSERT_TRUE(locker.exec("BEGIN EXCLUSIVE;"));
    writer.queue({put("gone"), put("also-gone")});
    writer.replace({row("kept")});
    writer.queue({put("after")});
    ASSERT_TRUE(locker.exec("COMMIT;"));
  }  // destroyed at once: what is still queued is written before the writer goes
  EXPECT_EQ(names_in(path), (std::vector<std::string>{"after", "kept"}));
}
