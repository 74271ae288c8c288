// Test fixtures on one real PostgreSQL 15 per test suite (tests/support/postgres_server.h):
// `PostgresSuite` starts the server before the suite's first test and removes it after its last,
// skipping the tests where PostgreSQL 15 is not installed; `SharedStoreFleet` adds three real
// hubs with `shared_store` set to it and stream admission on (the media servers' callbacks carry
// kFleetEventsToken). Used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/postgres_server.h"
#include "tests/support/test_support.h"

namespace testing_support {

inline constexpr const char* kFleetEventsToken = "shared-fleet-events";

class PostgresSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PostgresServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_->missing()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    ASSERT_TRUE(server_->started()) << server_->error();
  }

  static inline PostgresServer* server_ = nullptr;
};

class SharedStoreFleet : public PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    PostgresSuite::SetUpTestSuite();
    if (!server_->started()) return;
    for (auto& hub : hubs_) {
      RunningServer::Options options;
      options.extra_env = {"VELTRANE_SHARED_STORE=" + server_->conninfo(),
                           "VELTRANE_STREAM_ADMISSION=on",
                           std::string("VELTRANE_STREAM_EVENTS_TOKEN=") + kFleetEventsToken};
      hub = new RunningServer(options);
    }
  }
  static void TearDownTestSuite() {
    for (auto& hub : hubs_) {
      delete hub;
      hub = nullptr;
    }
    PostgresSuite::TearDownTestSuite();
  }

  // A POST to hub i (0, 1, 2) with that login session; the whole response.
  static std::string post(int hub, const std::string& path, const std::string& body,
                          const std::string& cookie) {
    return raw_exchange(hubs_[hub]->http_port(),
                        post_request(path, body, "Cookie: tkz=" + cookie + "\r\n"))
        .response;
  }
  static std::string sign_in(int hub, const std::string& user, const std::string& password) {
    return login_session(hubs_[hub]->http_port(), user, password);
  }

  static inline std::array<RunningServer*, 3> hubs_{};
};

}  // namespace testing_support
