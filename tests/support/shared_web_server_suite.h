// A gtest fixture for HTTP-only integration tests that share one running executable.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_support.h"

namespace testing_support {

// A test suite that shares one running executable, ready once its web server listens (HTTP-only
// tests); Suite is the deriving fixture, so that every suite gets its own server.
template <class Suite>
class SharedWebServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.ready_line = kWebServerStartedLine;
    server_ = std::make_unique<RunningServer>(options);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
  }
  static int port() { return server_->http_port(); }

  static inline std::unique_ptr<RunningServer> server_;
};

}  // namespace testing_support
