// Stream admission on a real store file: which publishers go on air and why not, how many may
// publish one name, the redirect of a play to the media server where the stream is live, and the
// name patterns and tcUrl parts the decisions rest on.
#include <gtest/gtest.h>

#include <string>

#include "api/stream_admission.h"
#include "streams/stream_registry.h"
#include "tests/support/test_support.h"
#include "users/sql.h"
#include "users/stream_key_db.h"

using namespace veltrane;

namespace {

// Patterns are separated by commas, with spaces trimmed. A pattern ending in "*" matches any name
// with that prefix, including the prefix alone ("studio-"); any other pattern must match exactly.
// A "*" elsewhere is a literal character, so "cam*1" matches only itself. Empty entries from ",,"
// or a blank list match nothing, not even an empty name.
TEST(StreamNamePatterns, ExactNamesAndPrefixes) {
  const struct {
    const char* patterns;
    const char* name;
    bool allowed;
  } cases[] = {
      {"cam1", "cam1", true},         {"cam1", "cam10", false},      {"cam1", "cam", false},
      {"studio-*", "studio-1", true}, {"studio-*", "studio-", true}, {"studio-*", "studio", false},
      {"a, b ,c", "b", true},         {"a, b ,c", "c", true},        {"a,,b", "", false},
      {"*", "anything", true},        {"", "cam1", false},           {" ", "cam1", false},
      {"cam*1", "cam*1", true},       {"cam*1", "camX1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_name_allowed(c.patterns, c.name), c.allowed) << c.patterns << " / " << c.name;
  }
}

TEST(MediaServerPlace, TakesAValidHostPortAndTheAppOfRtmpUrlsOnly) {
  const struct {
    const char* tcurl;
    const char* server;
    const char* app;
    const char* error;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live", "127.0.0.1:1935", "live", ""},
      {"rtmp://media.example:1935/live/extra", "media.example:1935", "live", ""},
      {"RTMP://h/app?x=1", "h", "app", ""},
      {"rtmp://h", "h", "", ""},
      {"rtmp://h:65535/live", "h:65535", "live", ""},
      {"rtmp://[::1]:1935/live", "[::1]:1935", "live", ""},
      {"rtmp://[2001:db8::7]/live", "[2001:db8::7]", "live", ""},
      {"rtmp://edge-2.media.example/live", "edge-2.media.example", "live", ""},
      {"rtmp://h/li ve", "h", "li ve", ""},  // the app is encoded where a location is made
      // Not an rtmp:// URL: no place, and nothing wrong with it.
      {"http://h/live", "", "", ""},
      {"", "", "", ""},
      // Ports outside 1..65535 and hosts that are neither a name nor an address.
      {"rtmp://evil.example:99999/live", "", "", "tcurl port not 1 to 65535"},
      {"rtmp://h:0/live", "", "", "tcurl port not 1 to 65535"},
      {"rtmp://h:/live", "", "", "tcurl port not 1 to 65535"},
      {"rtmp://h:19x/live", "", "", "tcurl port not 1 to 65535"},
      {"rtmp://h:-1/live", "", "", "tcurl port not 1 to 65535"},
      {"rtmp://999.1.1.1/live", "", "", "tcurl host not valid"},
      {"rtmp://[::1/live", "", "", "tcurl host not valid"},
      {"rtmp://[fe80::zz]:1935/live", "", "", "tcurl host not valid"},
      {"rtmp://-edge.example/live", "", "", "tcurl host not valid"},
      {"rtmp://edge-.example/live", "", "", "tcurl host not valid"},
      {"rtmp://a..b/live", "", "", "tcurl host not valid"},
      {"rtmp://a_b/live", "", "", "tcurl host not valid"},
      {"rtmp://user@h/live", "", "", "tcurl host not valid"},
      {"rtmp://h\r\nLocation: x/live", "", "", "tcurl host not valid"},
      {"rtmp:///live", "", "", "tcurl host not valid"},
  };
  for (const auto& c : cases) {
    const MediaServerPlace place = media_server_place(c.tcurl);
    EXPECT_EQ(place.server, c.server) << c.tcurl;
    EXPECT_EQ(place.app, c.app) << c.tcurl;
    EXPECT_EQ(place.error, c.error) << c.tcurl;
  }
}

TEST(MediaServerPlace, ALocationIsPercentEncoded) {
  const struct {
    const char* app;
    const char* name;
    const char* location;
  } cases[] = {
      {"live", "cam1", "rtmp://o:1935/live/cam1"},
      {"live", "a b?x=1&y", "rtmp://o:1935/live/a%20b%3Fx%3D1%26y"},
      {"li ve", "studio/cam-2_x.y~z", "rtmp://o:1935/li%20ve/studio/cam-2_x.y~z"},
      {"live", "caf\xc3\xa9", "rtmp://o:1935/live/caf%C3%A9"},
      {"live", "x\r\nLocation: rtmp://evil",
       "rtmp://o:1935/live/x%0D%0ALocation%3A%20rtmp%3A//evil"},
      {"live", "%41#", "rtmp://o:1935/live/%2541%23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtmp_location("o:1935", c.app, c.name), c.location) << c.name;
  }
}

class StreamAdmissionTest : public testing::Test {
 protected:
  // The connection opens a fresh data.db in this test's own folder before keys_.open runs on it;
  // either failure ends the test there.
  void SetUp() override {
    ASSERT_TRUE(connection_.open((dir_.path() / "data.db").c_str()));
    ASSERT_TRUE(keys_.open());
  }
  // create returns an optional pair whose first member is the key text, which the test gets only
  // here. A failed create fails the test and gives an empty key, which publishes as a request with
  // no key.
  std::string make_key(const char* names, int max_publishers = 1, std::int64_t expires = 0) {
    const auto made = keys_.create("test", names, max_publishers, expires, now_);
    EXPECT_TRUE(made.has_value());
    return made ? made->first : std::string();
  }

  // A publish as the stream-event endpoint handles it: decided, and when let on air recorded in
  // the registry the decisions read.
  AdmissionDecision publish(const char* name, const std::string& key, const char* tcurl,
                            const char* client_id, const char* addr = "") {
    // Only a 200 decision is recorded as a notice in the registry, so a refused publish never
    // counts as a publisher.
    AdmissionDecision decision = admission_.publish(name, key, tcurl, client_id, addr);
    if (decision.status == 200) post(StreamRoute::notice, "publish", name, tcurl, client_id, addr);
    return decision;
  }
  // Records a stop for the same name, tcUrl and client id, ending that publisher in the registry.
  void publish_done(const char* name, const char* tcurl, const char* client_id) {
    post(StreamRoute::stop, "publish_done", name, tcurl, client_id, "");
  }
  void post(StreamRoute route, const char* call, const char* name, const char* tcurl,
            const char* client_id, const char* addr) {
    StreamEventFields f;
    f.route = route;
    f.call = call;
    f.name = name;
    f.tcurl = tcurl;
    f.app = "live";
    f.client_id = client_id;
    f.addr = addr;
    // The app is always "live", and the time is now_, the same value the admission clock lambda
    // returns.
    registry_.record(f, static_cast<double>(now_));
  }

  testing_support::TempDir dir_;
  SqlConnection connection_;
  StreamKeyDb keys_{connection_};
  StreamRegistry registry_{StreamRegistry::Limits{}};
  std::int64_t now_ = 1'000'000;
  // The clock reads now_ on every call, so a test moves admission's time just by changing now_;
  // make_key stamps keys with the same value.
  StreamAdmission admission_{keys_, registry_, [this] { return now_; }};
};

constexpr const char* kOrigin = "rtmp://127.0.0.1:1935/live";
// Two media servers on one host, told apart only by port.
constexpr const char* kEdge = "rtmp://127.0.0.1:1936/live";

// An empty key gives "no key", and a key never made, or a made key with one extra character, gives
// "unknown key". A key expiring at now_ + 10 is accepted at now_ and refused once now_ reaches
// that value. The log keeps all nine decisions, refusals included, and the last is the 403.
TEST_F(StreamAdmissionTest, PublishNeedsAnEnabledUnexpiredKeyForTheName) {
  const std::string good = make_key("cam1, studio-*");
  const std::string expiring = make_key("cam2", 1, now_ + 10);
  const std::string disabled = make_key("cam3");
  StreamKey off = *keys_.find(disabled);
  off.enabled = false;
  ASSERT_TRUE(keys_.update(off));

  EXPECT_EQ(publish("cam1", "", kOrigin, "1").reason, "no key");
  EXPECT_EQ(publish("cam1", "sk_0000", kOrigin, "1").reason, "unknown key");
  EXPECT_EQ(publish("cam1", good + "x", kOrigin, "1").reason, "unknown key");
  EXPECT_EQ(publish("cam9", good, kOrigin, "1").reason, "name not allowed for this key");
  EXPECT_EQ(publish("cam3", disabled, kOrigin, "1").reason, "key disabled");
  EXPECT_EQ(publish("cam1", good, kOrigin, "1").status, 200);
  EXPECT_EQ(publish("studio-7", good, kOrigin, "2").status, 200);
  EXPECT_EQ(publish("cam2", expiring, kOrigin, "3").status, 200);
  now_ += 10;
  EXPECT_EQ(publish("cam2", expiring, kEdge, "4").reason, "key expired");
  EXPECT_EQ(admission_.log().size(), 9u);
  EXPECT_EQ(admission_.log().back().status, 403);
}

// With max_publishers 1, a second publisher from another server is refused while the first is
// live. A publish_done for client 12, which was never on air, leaves the count at 1. After client
// 11 ends, the count is 0 and a new publisher is admitted. With max_publishers 2, the third is
// refused.
TEST_F(StreamAdmissionTest, ASecondPublisherOfALiveNameWaitsForTheFirstToEnd) {
  const std::string key = make_key("cam1");
  ASSERT_EQ(publish("cam1", key, kOrigin, "11").status, 200);
  EXPECT_EQ(publish("cam1", key, kEdge, "12").reason, "already live");
  // An end reported for a publisher that was never on air changes nothing.
  publish_done("cam1", kEdge, "12");
  EXPECT_EQ(admission_.publishers("cam1"), 1);
  publish_done("cam1", kOrigin, "11");
  EXPECT_EQ(admission_.publishers("cam1"), 0);
  EXPECT_EQ(publish("cam1", key, kEdge, "13").status, 200);

  const std::string pair_key = make_key("duo", 2);
  EXPECT_EQ(publish("duo", pair_key, kOrigin, "21").status, 200);
  EXPECT_EQ(publish("duo", pair_key, kEdge, "22").status, 200);
  EXPECT_EQ(publish("duo", pair_key, kEdge, "23").reason, "already live");
}

// A play is 200 while the name is live nowhere. Once it is live on the origin, a play from the
// edge gets a 302 to the origin's server, app and name, while a play at the origin itself is 200.
TEST_F(StreamAdmissionTest, PlayElsewhereIsRedirectedToTheOrigin) {
  const std::string key = make_key("cam1");
  EXPECT_EQ(admission_.play("cam1", kEdge).status, 200);  // not live anywhere yet
  ASSERT_EQ(publish("cam1", key, kOrigin, "11").status, 200);
  const AdmissionDecision edge = admission_.play("cam1", kEdge);
  EXPECT_EQ(edge.status, 302);
  EXPECT_EQ(edge.location, "rtmp://127.0.0.1:1935/live/cam1");
  EXPECT_EQ(admission_.play("cam1", kOrigin).status, 200);  // the origin serves its own
  // The edge's relay pulling from the origin goes on air without a key; a lookalike does not.
  EXPECT_EQ(publish("cam1", "", "", "31", "127.0.0.1:1935/live/cam1").reason,
            "relay from 127.0.0.1:1935");
  EXPECT_EQ(publish("cam1", "", "", "32", "127.0.0.1:1999/live/cam1").reason, "no key");
  EXPECT_EQ(admission_.publishers("cam1"), 1);
  EXPECT_EQ(admission_.play("cam1", "not a url").status, 200);
  publish_done("cam1", kOrigin, "11");
  EXPECT_EQ(admission_.play("cam1", kEdge).status, 200);
}

// A tcUrl with a bad port refuses both publish and play, with the place's error as the reason, and
// leaves no publisher. A live name with space, "?", "=" and "&" is redirected with each of them
// encoded.
TEST_F(StreamAdmissionTest, AnUnusableTcUrlIsRefusedAndARedirectIsEncoded) {
  const std::string key = make_key("*", 2);
  const AdmissionDecision bad =
      admission_.publish("cam1", key, "rtmp://evil.example:99999/live", "1");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.reason, "tcurl port not 1 to 65535");
  EXPECT_EQ(admission_.play("cam1", "rtmp://edge:0/live").reason, "tcurl port not 1 to 65535");
  EXPECT_EQ(admission_.publishers("cam1"), 0);
  ASSERT_EQ(publish("a b?x=1&y", key, kOrigin, "2").status, 200);
  const AdmissionDecision edge = admission_.play("a b?x=1&y", kEdge);
  EXPECT_EQ(edge.status, 302);
  EXPECT_EQ(edge.location, "rtmp://127.0.0.1:1935/live/a%20b%3Fx%3D1%26y");
}

// A key is 51 characters. The query looks for 16 characters taken from after the first three
// anywhere in the digest column, and zero matches show that text is not stored. Removing by id
// works once: find no longer knows the key afterwards, and removing an id that does not exist
// returns false.
TEST_F(StreamAdmissionTest, KeysAreStoredOnlyAsDigests) {
  const std::string key = make_key("cam1");
  ASSERT_EQ(key.size(), 3u + 48u);
  SqlStatement statement(&connection_);
  ASSERT_TRUE(statement.prepare("SELECT count(*) FROM tbStreamKey WHERE digest LIKE ?"));
  statement.bind_text(1, "%" + key.substr(3, 16) + "%");
  const auto cursor = statement.cursor();
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->column_int(0), 0);
  EXPECT_EQ(keys_.list().size(), 1u);
  EXPECT_TRUE(keys_.remove(keys_.list().front().id));
  EXPECT_FALSE(keys_.find(key).has_value());
  EXPECT_FALSE(keys_.remove(12345));
}

}  // namespace
