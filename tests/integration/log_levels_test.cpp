// The printed lines' levels against the real executable: log_level lets an area print down to
// its own level (the publisher's line for each acknowledged event and the broker's connects and
// subscriptions appear only when asked for), the fixed lines keep their bytes on a console, and
// under the journal (standard output being the stream JOURNAL_STREAM names) each line starts
// with its syslog priority.
// ctest labels: threads
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

TEST(LogLevelsTest, AnAreaPrintsDownToItsOwnLevel) {
  RunningServer::Options options;
  options.extra_env = {"VELTRANE_LOG_LEVEL=notice, publisher=debug, broker=debug"};
  RunningServer server(options);
  ChildProcess& hub = server.process();
  // The broker's info line for the hub's own publisher, which connected at start.
  EXPECT_TRUE(hub.wait_for_output(" connected from 127.0.0.1")) << hub.output();

  MqttTestClient watcher(server.mqtt_port());
  ASSERT_EQ(watcher.connect("log-watcher"), 0);
  ASSERT_EQ(watcher.subscribe("rtmp/#", 1), 1);
  EXPECT_TRUE(hub.wait_for_output("MQTT client log-watcher subscribed to rtmp/#: QoS 1\n"))
      << hub.output();
  ASSERT_EQ(status_line(raw_exchange(server.http_port(),
                                     post_request("/api/rtmp/play", "name=cam&clientid=1"))
                            .response),
            "HTTP/1.1 200 OK");
  // Debug for the publisher: each acknowledged event says so, in its fixed words.
  EXPECT_TRUE(hub.wait_for_output(" delivery confirmed\n")) << hub.output();
  EXPECT_NE(hub.output().find("Message with token value "), std::string::npos);
  // Lines of other areas stay at notice: the fixed start-up lines print as they always did.
  EXPECT_NE(hub.output().find("Veltrane Cluster\nWebsite:http://localhost:"), std::string::npos);
  EXPECT_NE(hub.output().find("\nStarting web server on port " +
                              std::to_string(server.http_port()) + "\n"),
            std::string::npos);
}

TEST(LogLevelsTest, ByDefaultNoLinePerEventOrConnection) {
  RunningServer server;
  ChildProcess& hub = server.process();
  MqttTestClient watcher(server.mqtt_port());
  ASSERT_EQ(watcher.connect("quiet-watcher"), 0);
  ASSERT_EQ(watcher.subscribe("rtmp/#", 1), 1);
  ASSERT_EQ(status_line(raw_exchange(server.http_port(),
                                     post_request("/api/rtmp/play", "name=cam&clientid=1"))
                            .response),
            "HTTP/1.1 200 OK");
  // The event arrived, so the hub's publisher had its acknowledgement before the broker sent it
  // on; by the time a second event has gone through, the first one's line would be out.
  ASSERT_TRUE(watcher.next_of(mqtt::PacketType::kPublish, 20s));
  ASSERT_EQ(status_line(raw_exchange(server.http_port(),
                                     post_request("/api/rtmp/play", "name=cam2&clientid=2"))
                            .response),
            "HTTP/1.1 200 OK");
  ASSERT_TRUE(watcher.next_of(mqtt::PacketType::kPublish, 20s));
  const std::string output = hub.output();
  EXPECT_EQ(output.find("delivery confirmed"), std::string::npos) << output;
  EXPECT_EQ(output.find("connected from"), std::string::npos) << output;
  EXPECT_EQ(output.find("subscribed to"), std::string::npos) << output;
}

TEST(LogLevelsTest, UnderTheJournalEachLineStartsWithItsPriority) {
  TempDir dir;
  copy_www(dir.path());
  // A shell that names its own standard output (the test's pipe) in JOURNAL_STREAM, as systemd
  // does for a service whose output goes to the journal, then becomes the hub. A new pair of
  // ports while one was taken in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int http_port = free_port();
    const int mqtt_port = free_port();
    ChildProcess hub(
        {"/bin/sh", "-c",
         "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); exec \"$0\" -d -h " +
             std::to_string(http_port) + " -m " + std::to_string(mqtt_port),
         VELTRANE_EXECUTABLE},
        dir.path(),
        {std::string("VELTRANE_FIRST_ADMIN_DIGEST=") + kTestAdminDigest, "VELTRANE_CONFIG"});
    ASSERT_TRUE(hub.wait_for_output("MQTT broker started on", 60s) ||
                hub.wait_for_output("Failed to create", 1s))
        << hub.output();
    if (hub_port_taken(hub.output())) continue;
    const std::string output = hub.output();
    EXPECT_EQ(output.rfind("<5>Veltrane Cluster\n<5>Website:http://localhost:", 0), 0u) << output;
    EXPECT_NE(output.find("\n<5>Starting web server on port " + std::to_string(http_port) + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("\n<4>Stream events are accepted from any caller"), std::string::npos)
        << output;
    hub.write_stdin("\n");
    EXPECT_EQ(hub.wait_exit(30s), 0);
    return;
  }
  FAIL() << "no free pair of ports in five attempts";
}

}  // namespace
