// The hubs' views: the ids, the entry check, the writer's byte bound, what the decoder refuses,
// and the table's expiry.
#include <gtest/gtest.h>

#include <string>

#include "streams/hub_view.h"

namespace veltrane {
namespace {

TEST(HubView, IdsAndTopics) {
  // An id is letters, digits, '-' and '_', from 1 to 40 characters: the 40-character one passes
  // and the 41-character one fails.
  for (const char* good : {"a", "hub-1", "Hub_2", "x123456789012345678901234567890123456789"}) {
    EXPECT_TRUE(valid_hub_id(good)) << good;
  }
  for (const char* bad :
       {"", "a.b", "a/b", "a+", "#", "a b", "é", "x1234567890123456789012345678901234567890"}) {
    EXPECT_FALSE(valid_hub_id(bad)) << bad;
  }
  // The default id turns the host's dots into hyphens and appends both ports.
  EXPECT_EQ(default_hub_id("edge.example.org", 8080, 1883), "edge-example-org-8080-1883");
  // Even a 200-character host gives an id short enough to pass the check.
  EXPECT_TRUE(valid_hub_id(default_hub_id(std::string(200, 'h'), 65535, 65535)));
  // With no host, the id starts with "hub" instead.
  EXPECT_EQ(default_hub_id("", 1, 2), "hub-1-2");
  EXPECT_EQ(hub_view_topic("hub1"), "veltrane/hubs/hub1");
  // '+' matches exactly one topic level, so the filter takes each hub's view topic and nothing
  // deeper.
  EXPECT_EQ(hub_view_filter(), "veltrane/hubs/+");
}

TEST(HubView, EntriesMustBeOneJsonObject) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {" { \"a\" : [1, -2.5e+3, true, false, null, \"\\u00e9\\n\"], \"b\": {} } ", true},
      {"{\"a\":[[[[[[1]]]]]]}", true},     // 7 levels
      {"{\"a\":[[[[[[[1]]]]]]]}", false},  // 8 levels
      {"[]", false},
      {"\"x\"", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1} {}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\\x\"}", false},
      {"{a:1}", false},
      {"{\"a\":tru}", false},
      {"", false},
  };
  // The bound of 7 counts the outer object as a level: one object and six arrays pass, and a
  // seventh array fails. The other cases refuse a root that is not an object, text after it, a
  // trailing comma, a leading zero, a raw control byte, an unknown escape and an unquoted name.
  for (const Case& c : cases) EXPECT_EQ(valid_json_object(c.text, 7), c.valid) << c.text;
  // Deep nesting is refused without deep recursion.
  EXPECT_FALSE(valid_json_object("{\"a\":" + std::string(100000, '[') + "}", 8));
}

TEST(HubView, WrittenWithinTheBoundAndReadBackMarked) {
  // 200 bytes bound the text that finish returns.
  HubViewWriter writer("hub1", 200);
  EXPECT_TRUE(writer.add_server(R"({"id":"127.0.0.1:1935"})"));
  EXPECT_TRUE(writer.add_stream(R"({"name":"cam","state":"live"})", true));
  EXPECT_TRUE(writer.add_stream(R"({ })", false));
  // An entry that would pass the bound is refused, and the writer stays cut from then on, so even
  // the small entry after it fails and the decoded view is marked truncated.
  EXPECT_FALSE(writer.add_stream("{\"name\":\"" + std::string(200, 'x') + "\"}", false));
  EXPECT_FALSE(writer.add_stream("{}", false));  // nothing after the cut
  const std::string text = writer.finish();
  EXPECT_LE(text.size(), 200u);

  std::string refusal;
  const auto view = decode_hub_view("veltrane/hubs/hub1", text, HubViewLimits{}, refusal);
  ASSERT_TRUE(view) << refusal;
  EXPECT_EQ(view->hub, "hub1");
  EXPECT_TRUE(view->truncated);
  ASSERT_EQ(view->servers.size(), 1u);
  // Decoding appends "hub" as the last member of each entry.
  EXPECT_EQ(view->servers[0], R"({"id":"127.0.0.1:1935","hub":"hub1"})");
  ASSERT_EQ(view->streams.size(), 2u);
  EXPECT_EQ(view->streams[0].json, R"({"name":"cam","state":"live","hub":"hub1"})");
  EXPECT_TRUE(view->streams[0].live);
  // For an object with no members, no comma is added and the blank inside the brace is kept.
  EXPECT_EQ(view->streams[1].json, R"({ "hub":"hub1"})");
  EXPECT_FALSE(view->streams[1].live);
}

TEST(HubView, HostileViewsAreRefusedWhole) {
  HubViewLimits limits;
  limits.max_bytes = 1000;
  limits.max_servers = 2;
  limits.max_streams = 2;
  // The first line holds version 1 and a hub id that must equal the topic's last level, and it
  // must end in a newline.
  const std::string head = "veltrane-hub-view 1 h\n";
  struct Case {
    const char* what;
    std::string topic, payload;
  } cases[] = {
      {"other root", "rtmp/h", head},
      {"no id", "veltrane/hubs/", head},
      {"bad id", "veltrane/hubs/a.b", "veltrane-hub-view 1 a.b\n"},
      {"deeper topic", "veltrane/hubs/h/x", head},
      {"another hub's first line", "veltrane/hubs/h", "veltrane-hub-view 1 g\n"},
      {"no first line", "veltrane/hubs/h", "veltrane-hub-view 1 h"},
      {"another version", "veltrane/hubs/h", "veltrane-hub-view 2 h\n"},
      {"too large", "veltrane/hubs/h", head + "O {\"n\":\"" + std::string(1000, 'x') + "\"}\n"},
      {"unknown kind", "veltrane/hubs/h", head + "X {}\n"},
      {"no space", "veltrane/hubs/h", head + "S{}\n"},
      {"empty line", "veltrane/hubs/h", head + "\n"},
      {"broken entry", "veltrane/hubs/h", head + "S {\"id\":}\n"},
      {"an array", "veltrane/hubs/h", head + "S []\n"},
      {"too many servers", "veltrane/hubs/h", head + "S {}\nS {}\nS {}\n"},
      {"too many streams", "veltrane/hubs/h", head + "L {}\nO {}\nL {}\n"},
      {"after the end", "veltrane/hubs/h", head + "T\nL {}\n"},
  };
  for (const Case& c : cases) {
    std::string refusal;
    // Each case must fail and leave a non-empty reason.
    EXPECT_FALSE(decode_hub_view(c.topic, c.payload, limits, refusal)) << c.what;
    EXPECT_FALSE(refusal.empty()) << c.what;
  }
  std::string refusal;
  // Exactly at the limits the view passes: two S lines, and two stream lines with L and O counting
  // together. A closing T line is allowed when nothing follows it.
  EXPECT_TRUE(
      decode_hub_view("veltrane/hubs/h", head + "S {}\nS {}\nL {}\nO {}\nT\n", limits, refusal))
      << refusal;
}

TEST(HubView, TheTableKeepsTheNewestViewUntilItsHubFallsSilent) {
  HubViewLimits limits;
  limits.max_hubs = 2;
  // A hub expires after 10 seconds of silence. "me" is the table's own hub, so its view is
  // refused.
  HubViewTable table("me", limits, 10);
  auto view = [](const std::string& hub, std::size_t streams) {
    HubView v;
    v.hub = hub;
    v.streams.resize(streams);
    return v;
  };
  std::string refusal;
  EXPECT_FALSE(table.take(view("me", 1), 0, refusal));
  EXPECT_TRUE(table.take(view("a", 1), 0, refusal));
  EXPECT_TRUE(table.take(view("b", 1), 5, refusal));
  EXPECT_FALSE(table.take(view("c", 1), 5, refusal)) << "a third hub beyond the bound";
  // A known hub's newer view replaces the old one and adds to its count even while the table is
  // full.
  EXPECT_TRUE(table.take(view("a", 3), 6, refusal)) << "a known hub's newer view";
  EXPECT_EQ(table.peers().at("a").view.streams.size(), 3u);
  EXPECT_EQ(table.peers().at("a").views, 2u);
  // Expiry is strict: b, last seen at 5, stays at 15 and goes at 15.5, while a, refreshed at 6, is
  // gone by 30.
  EXPECT_TRUE(table.expire(15).empty());
  EXPECT_EQ(table.expire(15.5), std::vector<std::string>{"b"});
  EXPECT_EQ(table.expire(30), std::vector<std::string>{"a"});
  EXPECT_TRUE(table.peers().empty());
  EXPECT_TRUE(table.take(view("c", 1), 30, refusal)) << "room again";
}

}  // namespace
}  // namespace veltrane
