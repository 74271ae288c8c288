// Where the publisher sends its events, from the settings: the embedded broker as always, or a
// list of external brokers with their own credentials, client id and a persistent session; and
// the settings that stop start-up.
#include <gtest/gtest.h>

#include <string>

#include "app/mqtt_credentials.h"
#include "app/publisher_setup.h"
#include "common/setting_table.h"
#include "common/settings.h"

using namespace veltrane;

namespace {

// Parses the map through read_hub_settings, expecting it valid; if it is not, the expectation
// fails and default HubSettings are used so the caller's checks still run. 8080 is the port the
// derived client id ends with, 1883 the embedded broker's port, and broker holds the embedded
// broker's credentials.
PublisherSetup setup_of(std::map<std::string, std::string, std::less<>> values,
                        const char* client_id = "") {
  const auto settings = read_hub_settings(Settings(std::move(values)));
  EXPECT_TRUE(settings);
  MqttCredentials broker;
  broker.user_name = "broker-user";
  broker.password = "broker-password";
  return publisher_setup(settings.value_or(HubSettings{}), 8080, 1883, client_id, broker);
}

TEST(PublisherSetupTest, WithoutServersTheEmbeddedBrokerWithItsCredentialsAndTheCommandLineId) {
  const PublisherSetup setup = setup_of({}, "hub-7");
  ASSERT_TRUE(setup.ok);
  EXPECT_TRUE(setup.embedded_broker);
  EXPECT_STREQ(setup.params.server_address, "127.0.0.1:1883");
  EXPECT_STREQ(setup.params.client_id, "hub-7");
  EXPECT_STREQ(setup.params.user_name, "broker-user");
  EXPECT_STREQ(setup.params.password, "broker-password");
  EXPECT_TRUE(setup.target.servers.empty());
  EXPECT_FALSE(setup.target.persistent_session);
}

TEST(PublisherSetupTest, ServersGetTheirOwnCredentialsIdAndAPersistentSession) {
  // The list is split at commas, each entry trimmed and empty ones dropped, so this value gives
  // exactly two servers.
  const PublisherSetup setup =
      setup_of({{"publisher_servers", " tcp://10.0.0.1:1883 ,, ssl://10.0.0.2:8883 "},
                {"publisher_user", "hub"},
                {"publisher_password", "secret"},
                {"publisher_ca_file", "/etc/ca.pem"},
                {"embedded_broker", "off"}},
               "from-command-line");
  ASSERT_TRUE(setup.ok);
  EXPECT_FALSE(setup.embedded_broker);
  EXPECT_EQ(setup.target.servers,
            (std::vector<std::string>{"tcp://10.0.0.1:1883", "ssl://10.0.0.2:8883"}));
  // params.server_address is the first server of the list.
  EXPECT_STREQ(setup.params.server_address, "tcp://10.0.0.1:1883");
  EXPECT_STREQ(setup.params.user_name, "hub");
  EXPECT_STREQ(setup.params.password, "secret");
  // With no publisher_client_id setting, the id passed in is used for external servers too.
  EXPECT_STREQ(setup.params.client_id, "from-command-line");
  EXPECT_EQ(setup.target.ca_file, "/etc/ca.pem");
  EXPECT_TRUE(setup.target.persistent_session);
}

// The setting "x" wins over the passed-in "y"; with neither, the id starts with "veltrane-" and
// ends with "-" and the port 8080.
TEST(PublisherSetupTest, ClientIdFromTheSettingElseDerivedFromHostAndPort) {
  EXPECT_STREQ(setup_of({{"publisher_servers", "tcp://a:1"}, {"publisher_client_id", "x"}}, "y")
                   .params.client_id,
               "x");
  const std::string derived = setup_of({{"publisher_servers", "tcp://a:1"}}).params.client_id;
  // rfind with position 0 can only match at the start, so this is a prefix check; it also ensures
  // the id is long enough for the substr below.
  EXPECT_EQ(derived.rfind("veltrane-", 0), 0u) << derived;
  EXPECT_EQ(derived.substr(derived.size() - 5), "-8080") << derived;
}

// Each case must yield ok false; the lengths used, 21 for the user name and 51 for the client id,
// are ones the setup must reject.
TEST(PublisherSetupTest, SettingsThatStopStartUp) {
  const struct {
    const char* what;
    std::map<std::string, std::string, std::less<>> values;
  } cases[] = {
      {"no broker at all", {{"embedded_broker", "off"}}},
      {"an empty list and no broker", {{"embedded_broker", "off"}, {"publisher_servers", " , "}}},
      {"another scheme", {{"publisher_servers", "ws://a:80"}}},
      {"no port", {{"publisher_servers", "tcp://a"}}},
      {"one bad entry of two", {{"publisher_servers", "tcp://a:1,b:2"}}},
      {"a password file that is not there",
       {{"publisher_servers", "tcp://a:1"}, {"publisher_password_file", "/nonexistent/pw"}}},
      {"a user name too long for the connect record",
       {{"publisher_servers", "tcp://a:1"}, {"publisher_user", std::string(21, 'u')}}},
      {"a client id too long",
       {{"publisher_servers", "tcp://a:1"}, {"publisher_client_id", std::string(51, 'c')}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(setup_of(c.values).ok) << c.what;
}

}  // namespace
