// A fresh PostgreSQL 15 server for a test (tests/support/postgres-server): started in its own
// temporary folder on a free loopback port (retried on new ports when the port was taken), with
// password authentication and a password file, stopped and removed on destruction. Used from the
// test's main thread.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

class PostgresServer {
 public:
  PostgresServer();   // starts it; started() tells whether it did (and error() why not)
  ~PostgresServer();  // stops it and removes its folder
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool started() const { return !conninfo_.empty(); }
  // True when PostgreSQL 15 is not installed (the test skips).
  bool missing() const { return missing_; }
  const std::string& error() const { return error_; }
  // "host=127.0.0.1 port=N dbname=postgres user=veltrane passfile=... connect_timeout=5"
  const std::string& conninfo() const { return conninfo_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Stops the server (fast shutdown) and starts it again on the same port and folder.
  bool stop();
  bool start_again();
  // Runs SQL through psql; its output (tuples only, unaligned), or "ERROR..." on failure.
  std::string psql(const std::string& sql) const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  std::string conninfo_;
  std::string error_;
  bool missing_ = false;
  int port_ = 0;
};

}  // namespace testing_support
