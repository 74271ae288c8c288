// A test's own PostgreSQL server through tests/support/postgres-server. Main thread of the test.
#include "tests/support/postgres_server.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

std::string script() {
  return std::string(VELTRANE_SOURCE_DIR) + "/tests/support/postgres-server";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs command; its exit status, its output (standard output and error) into out.
int run(const std::string& command, std::string& out) {
  out.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PostgresServer::PostgresServer() : dir_(temp_.path() / "pg") {
  std::string out;
  const int status = run(script() + " start " + quoted(dir_.string()), out);
  if (status == 77) {
    missing_ = true;
    error_ = out;
    return;
  }
  if (status != 0) {
    error_ = out;
    return;
  }
  std::ifstream conninfo(dir_ / "conninfo");
  std::getline(conninfo, conninfo_);
  std::ifstream port(dir_ / "port");
  port >> port_;
}

PostgresServer::~PostgresServer() {
  std::string out;
  // A fast shutdown waits for every backend to end, so that the folder can go.
  if (started()) run(script() + " stop " + quoted(dir_.string()), out);
}

bool PostgresServer::stop() {
  std::string out;
  return run(script() + " stop " + quoted(dir_.string()), out) == 0;
}

bool PostgresServer::start_again() {
  std::string out;
  if (run(script() + " start " + quoted(dir_.string()), out) == 0) return true;
  error_ = out;
  return false;
}

std::string PostgresServer::psql(const std::string& sql) const {
  std::string out;
  const int status =
      run(script() + " psql " + quoted(dir_.string()) + " -At -c " + quoted(sql), out);
  if (status != 0) return "ERROR " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testing_support
