// The broker with real MQTT clients from Debian's packages: mosquitto_pub and mosquitto_sub (MQTT
// 3.1.1 and 3.1, QoS 0/1/2, retained, will) and the Paho C asynchronous client (QoS 0/1/2 both
// ways, persistent session).
// ctest labels: threads
#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// Fixture sharing one broker across every test in the suite, so retained messages and sessions
// outlive a test; each test uses its own topics and client ids.
class MqttClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<RunningServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  // Returned as a string because every use puts it straight into a child's argv.
  static std::string port() { return std::to_string(server_->mqtt_port()); }

  // mosquitto_sub printing "topic payload" lines, ended after `count` messages or 10 s.
  static std::unique_ptr<ChildProcess> subscriber(const std::string& topic, int count,
                                                  std::vector<std::string> extra = {}) {
    // "-v" prints "topic payload", "-C" exits after `count` messages and "-W 10" gives up after 10
    // seconds, so a missing message ends the child instead of hanging the test.
    std::vector<std::string> argv = {
        "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port(), "-t", topic, "-v", "-C",
        std::to_string(count),    "-W", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Returned still running; the caller reads its output and waits for its exit.
    auto child = std::make_unique<ChildProcess>(argv, server_->dir());
    return child;
  }
  static int publish(const std::string& topic, const std::string& message,
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port(), "-t", topic, "-m", message};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Runs to completion; the exit status is 0 only when mosquitto_pub connected and sent the
    // message.
    ChildProcess child(argv, server_->dir());
    return child.wait_exit();
  }
  // Gives a just-started mosquitto_sub time to connect and subscribe.
  static void settle() { std::this_thread::sleep_for(500ms); }

  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> MqttClients::server_;

// Each publish is a separate process run in sequence, so both subscribers must see the four lines
// in publish order: one at QoS 2, the other speaking MQTT 3.1.
TEST_F(MqttClients, MosquittoToolsAtEveryQosAndBothProtocolVersions) {
  auto sub = subscriber("tools/#", 4, {"-q", "2"});
  auto old = subscriber("tools/#", 4, {"-V", "mqttv31"});
  settle();
  EXPECT_EQ(publish("tools/q0", "zero"), 0);
  EXPECT_EQ(publish("tools/q1", "one", {"-q", "1"}), 0);
  EXPECT_EQ(publish("tools/q2", "two", {"-q", "2"}), 0);
  EXPECT_EQ(publish("tools/v31", "old", {"-V", "mqttv31", "-q", "1"}), 0);
  const std::string expected = "tools/q0 zero\ntools/q1 one\ntools/q2 two\ntools/v31 old\n";
  EXPECT_TRUE(sub->wait_for_output(expected, 15s)) << sub->output();
  EXPECT_TRUE(old->wait_for_output(expected, 15s)) << old->output();
  // Exit status 0 means "-C 4" was reached rather than the "-W" timeout.
  EXPECT_EQ(sub->wait_exit(15s), 0);
  EXPECT_EQ(old->wait_exit(15s), 0);
}

TEST_F(MqttClients, RetainedAndWillWithMosquittoTools) {
  // Published before any subscriber exists, so `late` can only get it as a retained message; "%r"
  // prints the retain flag, hence the "1".
  EXPECT_EQ(publish("keep/state", "on", {"-r", "-q", "1"}), 0);
  auto late = subscriber("keep/+", 1, {"-F", "%t %p %r"});
  EXPECT_TRUE(late->wait_for_output("keep/state on 1\n", 15s)) << late->output();
  EXPECT_EQ(late->wait_exit(15s), 0);

  // A subscriber with a will, killed: its will reaches the other subscriber.
  auto watcher = subscriber("gone/+", 1);
  // SIGKILL keeps this client from sending DISCONNECT, which is the case where the broker must
  // publish its will; settle() first, so the broker already holds that will.
  auto doomed = subscriber(
      "nothing/here", 1, {"--will-topic", "gone/doomed", "--will-payload", "bye", "-i", "doomed"});
  settle();
  doomed->send_signal(SIGKILL);
  EXPECT_TRUE(watcher->wait_for_output("gone/doomed bye\n", 15s)) << watcher->output();
  EXPECT_EQ(watcher->wait_exit(15s), 0);
}

// A small synchronous face over the Paho asynchronous client.
class PahoClient {
 public:
  // `this` is the callback context, so the object must stay at one address for as long as the
  // client exists.
  PahoClient(const std::string& port, const std::string& id) {
    const std::string uri = "tcp://127.0.0.1:" + port;
    MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_setCallbacks(client_, this, nullptr, &PahoClient::arrived, nullptr);
  }
  ~PahoClient() { MQTTAsync_destroy(&client_); }

  // MQTTASYNC_SUCCESS when connected, else the failure code.
  int connect(bool clean_session) {
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = 30;
    options.cleansession = clean_session ? 1 : 0;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.context = &done_;
    options.onSuccess = [](void* context, MQTTAsync_successData*) {
      static_cast<std::promise<int>*>(context)->set_value(0);
    };
    options.onFailure = [](void* context, MQTTAsync_failureData* data) {
      // A missing or zero code becomes -1 so that a failure never reads as success.
      static_cast<std::promise<int>*>(context)->set_value(data && data->code ? data->code : -1);
    };
    return call([&] { return MQTTAsync_connect(client_, &options); });
  }
  int subscribe(const std::string& filter, int qos) {
    MQTTAsync_responseOptions options = response_options();
    return call([&] { return MQTTAsync_subscribe(client_, filter.c_str(), qos, &options); });
  }
  int publish(const std::string& topic, const std::string& payload, int qos) {
    MQTTAsync_responseOptions options = response_options();
    return call([&] {
      return MQTTAsync_send(client_, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), qos, 0, &options);
    });
  }
  // Waits up to 5 s for the link to drop; a timeout is not reported.
  void disconnect() {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client_, &options);
    wait_until([&] { return !MQTTAsync_isConnected(client_); }, 5s);
  }
  // The next message as "topic payload qos", or empty after the timeout.
  std::string next_message(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // An empty string means nothing arrived within `timeout`.
    if (!arrived_cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return {};
    std::string m = messages_.front();
    messages_.pop_front();
    return m;
  }

 private:
  MQTTAsync_responseOptions response_options() {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.context = &done_;
    options.onSuccess = [](void* context, MQTTAsync_successData*) {
      static_cast<std::promise<int>*>(context)->set_value(0);
    };
    options.onFailure = [](void* context, MQTTAsync_failureData* data) {
      static_cast<std::promise<int>*>(context)->set_value(data && data->code ? data->code : -1);
    };
    return options;
  }
  // Only one request can be outstanding, because `done_` is shared: the result is start's code if
  // the request could not begin, -100 if no callback came within 10 s, else the callback's value.
  template <typename Start>
  int call(Start start) {
    // A fresh promise for each call; setting a value a second time on a used one would throw.
    done_ = std::promise<int>();
    auto result = done_.get_future();
    const int rc = start();
    if (rc != MQTTASYNC_SUCCESS) return rc;
    if (result.wait_for(10s) != std::future_status::ready) return -100;
    return result.get();
  }
  // Runs on Paho's thread; the payload is copied by length because it is not NUL-terminated.
  static int arrived(void* context, char* topic, int, MQTTAsync_message* message) {
    auto* self = static_cast<PahoClient*>(context);
    {
      std::lock_guard lock(self->mutex_);
      self->messages_.push_back(std::string(topic) + " " +
                                std::string(static_cast<const char*>(message->payload),
                                            static_cast<std::size_t>(message->payloadlen)) +
                                " " + std::to_string(message->qos));
    }
    self->arrived_cv_.notify_one();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    // Returning 1 tells Paho the message was taken, which is why both it and the topic are freed
    // here.
    return 1;
  }

  MQTTAsync client_ = nullptr;
  std::promise<int> done_;
  std::mutex mutex_;
  std::condition_variable arrived_cv_;
  // Guarded by `mutex_`; filled by arrived() and drained by next_message().
  std::deque<std::string> messages_;
};

// Subscribing at QoS 2 lets each publish arrive at its own QoS, e.g. qos 1 gives "paho/q1 m 1".
TEST_F(MqttClients, PahoAtEveryQosAndPersistentSession) {
  PahoClient sub(port(), "paho-sub");
  ASSERT_EQ(sub.connect(false), 0);
  ASSERT_EQ(sub.subscribe("paho/#", 2), 0);
  PahoClient pub(port(), "paho-pub");
  ASSERT_EQ(pub.connect(true), 0);
  for (int qos = 0; qos <= 2; ++qos) {
    ASSERT_EQ(pub.publish("paho/q" + std::to_string(qos), "m", qos), 0) << qos;
    EXPECT_EQ(sub.next_message(), "paho/q" + std::to_string(qos) + " m " + std::to_string(qos));
  }
  // Away with a persistent session: QoS 1 and 2 are kept, QoS 0 is not.
  sub.disconnect();
  ASSERT_EQ(pub.publish("paho/away0", "lost", 0), 0);
  ASSERT_EQ(pub.publish("paho/away1", "kept", 1), 0);
  ASSERT_EQ(pub.publish("paho/away2", "kept", 2), 0);
  // The same client id with clean session off resumes the stored session, so the queued QoS 1 and
  // 2 messages come in publish order.
  PahoClient back(port(), "paho-sub");
  ASSERT_EQ(back.connect(false), 0);
  EXPECT_EQ(back.next_message(), "paho/away1 kept 1");
  EXPECT_EQ(back.next_message(), "paho/away2 kept 2");
  // The 500 ms check shows the QoS 0 message was not kept.
  EXPECT_EQ(back.next_message(500ms), "");
  back.disconnect();
  pub.disconnect();
}

}  // namespace
