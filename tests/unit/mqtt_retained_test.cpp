// The retained store's tree: which stored topics each filter reaches ("+", "#", the parent level
// of "#", empty levels, "$" topics at the first level), cross-checked against the plain matching
// rule on generated topics, and the store's bounds on messages and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "broker/mqtt_retained.h"
#include "mqtt/mqtt_topic.h"

using namespace veltrane;
using namespace veltrane::mqtt;

namespace {

// The default payload is non-empty because an empty retained payload clears the topic instead of
// storing it.
MessagePtr retained(const std::string& topic, const std::string& payload = "x") {
  auto message = std::make_shared<Message>();
  message->topic = topic;
  message->payload = payload;
  message->retain = true;
  return message;
}

// Each stored message must be visited at most once per filter; a second visit fails the insert and
// is reported.
std::set<std::string> matches(const RetainedStore& store, const std::string& filter) {
  std::set<std::string> topics;
  store.for_each_match(filter, [&](const MessagePtr& m) {
    EXPECT_TRUE(topics.insert(m->topic).second) << "visited twice: " << m->topic;
  });
  return topics;
}

// The topics include empty levels, "$" at the first level (only reachable by filters that name it)
// and "$" at a later level.
const std::vector<std::string> kTopics = {
    "a", "a/b", "a/b/c", "a/c", "a//c", "/a", "/", "b/b", "$SYS/x", "$SYS", "a/$x", "rtmp/play/s1",
};

struct FilterCase {
  const char* filter;
  std::set<std::string> topics;
};

// Note the edges: "a/#" and "a/b/c/#" reach their parent topics, "+" does not reach "/" (two empty
// levels), and "#" leaves out both "$SYS" topics.
const FilterCase kFilterCases[] = {
    {"a", {"a"}},
    {"a/b", {"a/b"}},
    {"nothing", {}},
    {"a/#", {"a", "a/b", "a/b/c", "a/c", "a//c", "a/$x"}},
    {"a/+", {"a/b", "a/c", "a/$x"}},
    {"a/+/c", {"a/b/c", "a//c"}},
    {"+", {"a"}},
    {"+/+", {"a/b", "a/c", "/a", "/", "b/b", "a/$x"}},
    {"#", {"a", "a/b", "a/b/c", "a/c", "a//c", "/a", "/", "b/b", "a/$x", "rtmp/play/s1"}},
    {"+/b", {"a/b", "b/b"}},
    {"/+", {"/a", "/"}},
    {"$SYS/#", {"$SYS/x", "$SYS"}},
    {"$SYS/+", {"$SYS/x"}},
    {"+/x", {}},  // "$SYS/x" is not reached by a first-level wildcard
    {"a//c", {"a//c"}},
    {"rtmp/+/s1", {"rtmp/play/s1"}},
    {"rtmp/play/#", {"rtmp/play/s1"}},
    {"a/b/c/#", {"a/b/c"}},
    {"a/b/c/d", {}},
};

TEST(RetainedStore, FiltersReachTheirTopics) {
  RetainedStore store(1000, 1 << 20);
  for (const auto& topic : kTopics)
    EXPECT_EQ(store.store(retained(topic)), RetainedStore::Outcome::kStored);
  EXPECT_EQ(store.size(), kTopics.size());
  for (const auto& c : kFilterCases) EXPECT_EQ(matches(store, c.filter), c.topics) << c.filter;
}

TEST(RetainedStore, AgreesWithTheMatchingRuleOnGeneratedTopics) {
  // The fixed seed makes the generated topics and filters the same on every run.
  std::mt19937 random(7);
  const std::vector<std::string> levels = {"a", "b", "", "$x", "c"};
  // A topic has 1 to 4 levels from the plain list. A filter may also pick "+" (5) or "#" (6), and
  // "#" ends it, so "#" only ever comes last.
  const auto make = [&](bool filter) {
    std::string text;
    const int depth = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < depth; ++i) {
      if (i) text += '/';
      const auto pick = random() % (filter ? 7 : 5);
      if (pick == 5) {
        text += '+';
      } else if (pick == 6) {
        text += '#';
        break;
      } else {
        text += levels[pick];
      }
    }
    return text;
  };
  RetainedStore store(100000, 1 << 24);
  std::set<std::string> topics;
  for (int i = 0; i < 300; ++i) {
    const std::string topic = make(false);
    if (!valid_topic_name(topic)) continue;  // the empty topic
    topics.insert(topic);
    store.store(retained(topic));
  }
  for (int i = 0; i < 500; ++i) {
    const std::string filter = make(true);
    if (!valid_topic_filter(filter)) continue;  // the empty filter
    std::set<std::string> expected;
    for (const auto& topic : topics) {
      if (topic_matches_filter(topic, filter)) expected.insert(topic);
    }
    EXPECT_EQ(matches(store, filter), expected) << filter;
  }
}

TEST(RetainedStore, ClearingRemovesTheTopicAndPrunesItsBranch) {
  RetainedStore store(10, 1000);
  store.store(retained("a/b/c", "123"));
  store.store(retained("a", "1"));
  // Bytes count topic plus payload: "a/b/c" 5 + "123" 3 + "a" 1 + "1" 1 = 10.
  EXPECT_EQ(store.bytes(), 5u + 3u + 1u + 1u);
  EXPECT_EQ(store.store(retained("a/b/c", "")), RetainedStore::Outcome::kCleared);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.bytes(), 2u);
  EXPECT_EQ(matches(store, "#"), std::set<std::string>{"a"});
  // Clearing a topic that was never stored still reports kCleared and changes nothing.
  EXPECT_EQ(store.store(retained("never/stored", "")), RetainedStore::Outcome::kCleared);
  EXPECT_EQ(store.size(), 1u);
}

struct BoundCase {
  const char* what;
  std::size_t max_messages;
  std::size_t max_bytes;
  std::vector<std::pair<std::string, std::string>> stores;  // topic, payload
  std::vector<RetainedStore::Outcome> outcomes;
  std::set<std::string> kept;
};

// In the bytes case, "a1234" and "b1234" fill 10 exactly, and "c" + "1" would reach 12. A
// too-large replacement of "a" leaves nothing kept, since the old message goes too.
const BoundCase kBoundCases[] = {
    {"count",
     2,
     1000,
     {{"a", "1"}, {"b", "1"}, {"c", "1"}},
     {RetainedStore::Outcome::kStored, RetainedStore::Outcome::kStored,
      RetainedStore::Outcome::kOverLimit},
     {"a", "b"}},
    {"a replacement does not count twice",
     2,
     1000,
     {{"a", "1"}, {"b", "1"}, {"b", "2"}},
     {RetainedStore::Outcome::kStored, RetainedStore::Outcome::kStored,
      RetainedStore::Outcome::kStored},
     {"a", "b"}},
    {"bytes of topic and payload",
     10,
     10,
     {{"a", "1234"}, {"b", "1234"}, {"c", "1"}},
     {RetainedStore::Outcome::kStored, RetainedStore::Outcome::kStored,
      RetainedStore::Outcome::kOverLimit},
     {"a", "b"}},
    {"a replacement too large removes the old message",
     10,
     10,
     {{"a", "1234"}, {"a", "1234567890"}},
     {RetainedStore::Outcome::kStored, RetainedStore::Outcome::kOverLimit},
     {}},
    {"clearing makes room",
     1,
     1000,
     {{"a", "1"}, {"b", "1"}, {"a", ""}, {"b", "1"}},
     {RetainedStore::Outcome::kStored, RetainedStore::Outcome::kOverLimit,
      RetainedStore::Outcome::kCleared, RetainedStore::Outcome::kStored},
     {"b"}},
};

TEST(RetainedStore, BoundsOnMessagesAndBytes) {
  for (const auto& c : kBoundCases) {
    RetainedStore store(c.max_messages, c.max_bytes);
    for (std::size_t i = 0; i < c.stores.size(); ++i) {
      EXPECT_EQ(store.store(retained(c.stores[i].first, c.stores[i].second)), c.outcomes[i])
          << c.what << " #" << i;
    }
    EXPECT_EQ(matches(store, "#"), c.kept) << c.what;
    // Whatever the sequence, the store never ends above either bound.
    EXPECT_LE(store.size(), c.max_messages) << c.what;
    EXPECT_LE(store.bytes(), c.max_bytes) << c.what;
  }
}

}  // namespace
