// The four stream-event endpoints against the running executable: each case posts one form and
// checks the reply bytes; a subscriber on "rtmp/#" must then have received exactly the events
// that were accepted, in order, with their exact topics and payloads, and nothing for refused
// ones.
// ctest labels: threads
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mqtt_test_clients.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

struct EventCase {
  const char* label;
  std::string target;  // request target, with a query string where a case needs one
  std::string body;
  int status;
  std::string reply_text;
  std::string topic;  // for accepted events
  std::string payload;
};

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

std::string play_payload(const std::string& tcurl, const std::string& name,
                         const std::string& client_id) {
  return "{\"tcurl\":\"" + tcurl + "\",  \"name\" : \"" + name + "\",  \"clientid\" : \"" +
         client_id + "\"} ";
}

std::string done_payload(const std::string& name, const std::string& client_id) {
  return " {\"name\" : \"" + name + "\", \"clientid\" : \"" + client_id + "\"} ";
}

std::string stop_payload(const std::string& name) {
  return " {\"name\" : \"" + name + "\"}";
}

std::string notice_payload(const std::string& call, const std::string& name,
                           const std::string& client_id) {
  return "{\"call\":\"" + call + "\",  \"name\" : \"" + name + "\",  \"clientid\" : \"" +
         client_id + "\"} ";
}

const std::string kPlay = "/api/rtmp/play";
const std::string kDone = "/api/rtmp/done";
const std::string kStop = "/api/rtmp/stop";
const std::string kNotice = "/api/rtmp/notice";
const std::string kPlayRefused = "[name] not allow empty";
const std::string kClientIdRefused = "[clientid] not allow empty";
const std::string kDoneRefused = "[name] and [clientid] not allow empty";
const std::string kNoticeRefused = "[call],[name],[clientid] not allow empty";
const std::string kTopicRefused =
    "[name] makes a topic the broker refuses: at most 1024 bytes and 32 levels "
    "(mqtt_max_topic_length, mqtt_max_topic_levels)";
const std::string kCallRefused = "[call] belongs to another endpoint";

// levels stream name levels "a/a/.../a", form-encoded.
std::string levels(int levels) {
  std::string name = "a";
  for (int i = 1; i < levels; ++i) name += "%2Fa";
  return name;
}
std::string levels_decoded(int levels) {
  std::string name = "a";
  for (int i = 1; i < levels; ++i) name += "/a";
  return name;
}

std::vector<EventCase> event_cases() {
  const std::string n99 = repeat('n', 99);
  const std::string n100 = repeat('n', 100);
  const std::string n101 = repeat('n', 101);
  const std::string tcurl = "rtmp://127.0.0.1:1935/live";
  return {
      // play
      {"play with all fields", kPlay,
       "tcurl=rtmp%3A%2F%2F127.0.0.1%3A1935%2Flive&name=cam1&clientid=12", 200, "ok",
       "rtmp/play/cam1", play_payload(tcurl, "cam1", "12")},
      {"play with a name only", kPlay, "name=cam2", 200, "ok", "rtmp/play/cam2",
       play_payload("", "cam2", "")},
      {"play with tcurl and no clientid", kPlay, "tcurl=x&name=cam3", 400, kClientIdRefused},
      {"play with an empty clientid", kPlay, "tcurl=x&name=cam3&clientid=", 400, kClientIdRefused},
      {"play without name", kPlay, "tcurl=x&clientid=1", 400, kPlayRefused},
      {"play with an empty name", kPlay, "name=&clientid=1", 400, kPlayRefused},
      {"play with an empty body", kPlay, "", 400, kPlayRefused},
      {"play with its fields in the query string", kPlay + "?name=cam4&clientid=1", "", 400,
       kPlayRefused},
      {"names match without regard to case", kPlay, "NAME=Cam5&ClientId=9&TcUrl=t", 200, "ok",
       "rtmp/play/Cam5", play_payload("t", "Cam5", "9")},
      {"the first occurrence counts", kPlay, "name=first&name=second", 200, "ok", "rtmp/play/first",
       play_payload("", "first", "")},
      {"plus is a blank and %41 is A", kPlay, "name=a+b%41&clientid=c+d", 200, "ok",
       "rtmp/play/a bA", play_payload("", "a bA", "c d")},
      {"a malformed escape makes the name missing", kPlay, "name=ab%4&clientid=1", 400,
       kPlayRefused},
      {"a bad hex digit makes the name missing", kPlay, "name=ab%zz", 400, kPlayRefused},
      {"play name of 99", kPlay, "name=" + n99, 200, "ok", "rtmp/play/" + n99,
       play_payload("", n99, "")},
      {"play name of 100", kPlay, "name=" + n100, 400, kPlayRefused},
      {"play name of 101", kPlay, "name=" + n101, 400, kPlayRefused},
      // A too long tcurl counts as missing, so the missing clientid is accepted; what the reader
      // decoded of it, its first 254 characters, still goes into the payload.
      {"a too long tcurl counts as missing", kPlay, "tcurl=" + repeat('t', 300) + "&name=cam6", 200,
       "ok", "rtmp/play/cam6", play_payload(repeat('t', 254), "cam6", "")},
      {"quotes and backslashes are escaped in the payload", kPlay,
       "name=a%22b%5Cc&clientid=%22%2C+%22x%22%3A+%221&tcurl=t", 200, "ok", "rtmp/play/a\"b\\c",
       play_payload("t", "a\\\"b\\\\c", "\\\", \\\"x\\\": \\\"1")},
      {"control characters are escaped in the payload", kPlay, "name=cam7&clientid=a%0Ab%01", 200,
       "ok", "rtmp/play/cam7", play_payload("", "cam7", "a\\nb\\u0001")},
      {"a plus sign in a name is refused", kPlay, "name=a%2Bb&clientid=1", 400, kPlayRefused},
      {"a number sign in a name is refused", kPlay, "name=a%23&clientid=1", 400, kPlayRefused},
      {"a NUL in a name is refused", kPlay, "name=a%00b&clientid=1", 400, kPlayRefused},
      {"a name that is not UTF-8 is refused", kPlay, "name=a%FFb&clientid=1", 400, kPlayRefused},
      {"a UTF-8 name is published", kPlay, "name=caf%C3%A9", 200, "ok", "rtmp/play/caf\xC3\xA9",
       play_payload("", "caf\xC3\xA9", "")},
      {"slashes make topic levels", kPlay, "name=live%2Fcam8", 200, "ok", "rtmp/play/live/cam8",
       play_payload("", "live/cam8", "")},
      // The topic "rtmp/<event>/<name>" keeps within the broker's 32 levels, or the event is
      // refused: one the broker would refuse would otherwise hold up every event after it.
      {"a name of 30 levels fills the 32 of the topic", kPlay, "name=" + levels(30), 200, "ok",
       "rtmp/play/" + levels_decoded(30), play_payload("", levels_decoded(30), "")},
      {"a name of 31 levels is refused", kPlay, "name=" + levels(31) + "&clientid=1", 400,
       kTopicRefused},
      {"a deep name is refused on done", kDone, "name=" + levels(40) + "&clientid=1", 400,
       kTopicRefused},
      {"a deep name is refused on stop", kStop, "name=" + levels(31), 400, kTopicRefused},
      {"a deep name is refused on notice", kNotice,
       "call=publish&name=" + levels(31) + "&clientid=1", 400, kTopicRefused},
      // A lifecycle callback counts only on its own endpoint.
      {"publish on play is refused", kPlay, "call=publish&name=cam11&clientid=1", 400,
       kCallRefused},
      {"publish on done is refused", kDone, "call=publish&name=cam11&clientid=1", 400,
       kCallRefused},
      {"publish on stop is refused", kStop, "call=publish&name=cam11&clientid=1", 400,
       kCallRefused},
      {"publish_done on done is refused", kDone, "call=publish_done&name=cam11&clientid=1", 400,
       kCallRefused},
      {"play on notice is refused", kNotice, "call=play&name=cam11&clientid=1", 400, kCallRefused},
      {"play_done on stop is refused", kStop, "call=play_done&name=cam11", 400, kCallRefused},
      {"done on play is refused", kPlay, "call=done&name=cam11&clientid=1", 400, kCallRefused},
      {"play on play", kPlay, "call=play&name=cam11&clientid=1", 200, "ok", "rtmp/play/cam11",
       play_payload("", "cam11", "1")},
      {"an update on stop is history only", kStop, "call=update_publish&name=cam11", 200, "ok",
       "rtmp/stop/cam11", stop_payload("cam11")},
      // done
      {"done", kDone, "name=abc&clientid=7", 200, "ok", "rtmp/done/abc", done_payload("abc", "7")},
      {"done without clientid", kDone, "name=abc", 400, kDoneRefused},
      {"done without name", kDone, "clientid=7", 400, kDoneRefused},
      {"done name of 99", kDone, "name=" + n99 + "&clientid=1", 200, "ok", "rtmp/done/" + n99,
       done_payload(n99, "1")},
      {"done name of 100", kDone, "name=" + n100 + "&clientid=1", 400, kDoneRefused},
      {"done name of 101", kDone, "name=" + n101 + "&clientid=1", 400, kDoneRefused},
      {"done clientid of 100", kDone, "name=abc&clientid=" + repeat('c', 100), 400, kDoneRefused},
      {"done with a wildcard name", kDone, "name=%2B&clientid=1", 400, kDoneRefused},
      // stop
      {"stop with a one-character name", kStop, "name=x", 200, "ok", "rtmp/stop/x",
       stop_payload("x")},
      {"stop without name", kStop, "clientid=1", 400, kPlayRefused},
      {"stop name of 99", kStop, "name=" + n99, 200, "ok", "rtmp/stop/" + n99, stop_payload(n99)},
      {"stop name of 100", kStop, "name=" + n100, 200, "ok", "rtmp/stop/" + n100,
       stop_payload(n100)},
      {"stop name of 101", kStop, "name=" + n101, 400, kPlayRefused},
      {"stop with a number sign", kStop, "name=%23", 400, kPlayRefused},
      // notice
      {"notice", kNotice, "call=publish&name=cam9&clientid=3", 200, "ok", "rtmp/notice/cam9",
       notice_payload("publish", "cam9", "3")},
      {"notice without call", kNotice, "name=cam9&clientid=3", 400, kNoticeRefused},
      {"notice without clientid", kNotice, "call=publish&name=cam9", 400, kNoticeRefused},
      {"notice without name", kNotice, "call=publish&clientid=3", 400, kNoticeRefused},
      {"notice name of 99", kNotice, "call=c&name=" + n99 + "&clientid=3", 200, "ok",
       "rtmp/notice/" + n99, notice_payload("c", n99, "3")},
      {"notice name of 100", kNotice, "call=c&name=" + n100 + "&clientid=3", 400, kNoticeRefused},
      {"notice with a wildcard name", kNotice, "call=c&name=a%2B&clientid=3", 400, kNoticeRefused},
      {"notice with an escaped call", kNotice, "call=pub%22lish&name=cam10&clientid=3", 200, "ok",
       "rtmp/notice/cam10", notice_payload("pub\\\"lish", "cam10", "3")},
  };
}

class StreamEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RunningServer();
    ASSERT_TRUE(wait_publisher_connected(*server_)) << server_->process().output();
    subscriber_ = new MqttTestSubscriber(server_->mqtt_port(), "rtmp/#");
    ASSERT_TRUE(subscriber_->wait_ready());
  }
  static void TearDownTestSuite() {
    delete subscriber_;
    delete server_;
  }

  static std::string post(const std::string& target, const std::string& body) {
    return raw_exchange(server_->http_port(), post_request(target, body)).response;
  }

  static RunningServer* server_;
  static MqttTestSubscriber* subscriber_;
};

RunningServer* StreamEventsTest::server_ = nullptr;
MqttTestSubscriber* StreamEventsTest::subscriber_ = nullptr;

TEST_F(StreamEventsTest, EachCaseGetsItsReplyAndExactlyTheAcceptedEventsArePublished) {
  const auto cases = event_cases();
  std::vector<const EventCase*> accepted;
  const std::size_t received_before = subscriber_->count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string response = post(c.target, c.body);
    const std::string status_line =
        c.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    EXPECT_EQ(response.substr(0, status_line.size()), status_line);
    EXPECT_EQ(chunked_body(response), "{ \"message\": \"" + c.reply_text + "\" }");
    if (c.status == 200) accepted.push_back(&c);
  }
  ASSERT_TRUE(subscriber_->wait_for_count(received_before + accepted.size()))
      << subscriber_->count() - received_before << " of " << accepted.size();
  const auto messages = subscriber_->messages();
  ASSERT_EQ(messages.size(), received_before + accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i]->label);
    EXPECT_EQ(messages[received_before + i].topic, accepted[i]->topic);
    EXPECT_EQ(messages[received_before + i].payload, accepted[i]->payload);
  }
}

TEST_F(StreamEventsTest, DonePayloadOfTheDocumentedExampleIs36Bytes) {
  const std::size_t before = subscriber_->count();
  post(kDone, "name=abc&clientid=7");
  ASSERT_TRUE(subscriber_->wait_for_count(before + 1));
  const auto message = subscriber_->messages()[before];
  EXPECT_EQ(message.topic, "rtmp/done/abc");
  EXPECT_EQ(message.payload, " {\"name\" : \"abc\", \"clientid\" : \"7\"} ");
  EXPECT_EQ(message.payload.size(), 36u);
}

}  // namespace
