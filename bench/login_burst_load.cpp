// Load generator for bench/login_burst: how long a burst of logins (each one an Argon2id check)
// holds up other requests. It measures the latency of /api/version and of a stream event
// (/api/rtmp/play) first on an idle server, then while N logins arrive from C connections at
// once, and prints both with their ratio. Every loop is bounded in count and in time.
//
//   login_burst_load --http-port P [--logins 60] [--concurrency 8] [--seconds 60]
//                    [--password-digest HEX]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int http_port = 10000;
  int logins = 60;
  int concurrency = 8;
  int seconds = 60;
  std::string password_digest = "5fd6f2db0116d3a00344c504565020a7";  // MD5 of "bench-admin", see bench/lib.sh
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kVersion =
    "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string kStreamEvent =
    post("/api/rtmp/play", "tcurl=rtmp%3A%2F%2F127.0.0.1%2Flive&name=bench&clientid=1");

struct Stats {
  std::vector<double> ms;
  int failures = 0;
  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5))];
  }
};

// One probe request, timed; a reply that is not 200 counts as a failure.
void probe(int port, const std::string& request, Stats& stats) {
  const auto start = Clock::now();
  const std::string reply = bench::http_exchange(port, request);
  stats.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (!reply.starts_with("HTTP/1.1 200 OK")) ++stats.failures;
}

void print(const char* phase, const char* what, const Stats& s) {
  std::printf("%-6s %-13s n=%4zu p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failures %d\n", phase,
              what, s.ms.size(), s.percentile(0.5), s.percentile(0.99), s.percentile(1.0),
              s.failures);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--http-port")
      o.http_port = std::atoi(value);
    else if (name == "--logins")
      o.logins = std::atoi(value);
    else if (name == "--concurrency")
      o.concurrency = std::atoi(value);
    else if (name == "--seconds")
      o.seconds = std::atoi(value);
    else if (name == "--password-digest")
      o.password_digest = value;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
  const std::string login = post("/api/login", "user=admin&pwd=" + o.password_digest);

  // One login alone: the cost of one check as a client sees it.
  Stats single;
  for (int i = 0; i < 5; ++i) probe(o.http_port, login, single);

  Stats idle_version;
  Stats idle_event;
  for (int i = 0; i < 200 && Clock::now() < deadline; ++i) {
    probe(o.http_port, kVersion, idle_version);
    probe(o.http_port, kStreamEvent, idle_event);
  }

  std::atomic<int> next_login{0};
  std::atomic<int> logins_ok{0};
  std::atomic<int> running{o.concurrency};
  std::vector<Stats> login_stats(static_cast<std::size_t>(o.concurrency));
  const auto burst_start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < o.concurrency; ++c) {
    clients.emplace_back([&, c] {
      while (next_login.fetch_add(1) < o.logins && Clock::now() < deadline) {
        probe(o.http_port, login, login_stats[static_cast<std::size_t>(c)]);
      }
      running.fetch_sub(1);
    });
  }
  Stats burst_version;
  Stats burst_event;
  while (running.load() > 0 && Clock::now() < deadline) {
    probe(o.http_port, kVersion, burst_version);
    probe(o.http_port, kStreamEvent, burst_event);
  }
  for (auto& t : clients) t.join();
  const double burst_seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();
  Stats logins;
  for (const Stats& s : login_stats) {
    logins.ms.insert(logins.ms.end(), s.ms.begin(), s.ms.end());
    logins.failures += s.failures;
  }

  print("alone", "login", single);
  print("idle", "version", idle_version);
  print("idle", "stream event", idle_event);
  print("burst", "version", burst_version);
  print("burst", "stream event", burst_event);
  print("burst", "login", logins);
  std::printf("burst: %zu logins from %d connections in %.2f s (%.1f logins/s)\n", logins.ms.size(),
              o.concurrency, burst_seconds, static_cast<double>(logins.ms.size()) / burst_seconds);
  // Machine-readable figures for the wrapper script.
  std::printf("FIGURES %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.1f\n", single.percentile(0.5),
              idle_version.percentile(0.5), idle_event.percentile(0.5),
              burst_version.percentile(0.5), burst_version.percentile(0.99),
              burst_event.percentile(0.5), burst_event.percentile(0.99),
              static_cast<double>(logins.ms.size()) / burst_seconds);
  const int failures =
      single.failures + idle_version.failures + burst_version.failures + logins.failures;
  return failures == 0 ? 0 : 1;
}
