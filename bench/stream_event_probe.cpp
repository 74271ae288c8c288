// stream_event_probe: the measuring side of bench/stream_events.
//
//   stream_event_probe count <mqtt port> <filter> <idle seconds> [subscriber options]
//     Subscribes and counts messages until none arrived for the idle time; prints "ready" once
//     subscribed, and at the end "delivered <n>" and "first to last <seconds> s" (the time from
//     the first message to the last).
//   stream_event_probe latency <http port> <mqtt port> <rate> <seconds> <threads>
//                              [subscriber options]
//     Posts play events at the given total rate, each carrying its send time in "clientid", and
//     subscribes to their topic; prints reply-time and POST-to-receipt percentiles.
//   Subscriber options, for a broker other than the hub's own: --qos 1 subscribes at QoS 1 and
//   acknowledges every message; --login <user> <password file> logs in (the file's first line).
//   stream_event_probe replies <http port> <path> <form> <rate> <seconds> <threads>
//     Posts the form (every "{n}" in it replaced by the callback's number) to the path at the
//     given total rate; prints the reply-time percentiles of the 2xx replies and counts the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "mqtt/mqtt_codec.h"

using namespace veltrane;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A subscriber on a plain socket that reads whatever has arrived in one large read and decodes
// it with the broker's codec, so that counting costs the machine as little as possible: the
// load generator and this system share its cores.
// How the subscriber meets its broker: the QoS it asks for, and a login when the broker wants one.
struct SubscriberOptions {
  std::uint8_t qos = 0;
  std::string user;
  std::string password;
  bool login = false;
};

struct Subscriber {
  int fd = -1;
  SubscriberOptions options;
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<std::int64_t> last_ns{0};
  std::mutex mutex;
  std::vector<double> latencies_ms;  // from the send time in the payload's clientid
  bool measure = false;
  std::thread reader;

  ~Subscriber() {
    stop = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }

  void on_publish(const mqtt::Publish& publish, std::int64_t arrived) {
    if (count++ == 0) first_ns = arrived;
    last_ns = arrived;
    if (!measure) return;
    const std::string_view payload = publish.payload;
    const auto at = payload.find("\"clientid\" : \"");
    if (at == std::string_view::npos) return;
    const std::int64_t sent = std::atoll(std::string(payload.substr(at + 14, 20)).c_str());
    std::lock_guard lock(mutex);
    latencies_ms.push_back(static_cast<double>(arrived - sent) / 1e6);
  }

  void read_loop() {
    std::string pending;
    std::vector<char> chunk(256 * 1024);
    while (!stop) {
      const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      const std::int64_t arrived = now_ns();
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t used = 0;
      std::string acks;  // one PUBACK per QoS 1 message of this read, sent together
      for (;;) {
        const auto result = mqtt::decode_next(std::string_view(pending).substr(used));
        if (result.status != mqtt::DecodeStatus::kComplete) break;
        used += result.consumed;
        if (const auto* publish = std::get_if<mqtt::Publish>(&result.packet)) {
          on_publish(*publish, arrived);
          if (publish->qos == 1) {
            acks += mqtt::encode(mqtt::Ack{mqtt::PacketType::kPuback, publish->packet_id});
          }
        }
      }
      pending.erase(0, used);
      if (!acks.empty() && send(fd, acks.data(), acks.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
};

// Reads one whole packet of the expected type, byte-exactly, before the reader thread starts.
bool expect_packet(int fd, mqtt::PacketType type) {
  std::string bytes;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    bytes.push_back(c);
    const auto result = mqtt::decode_next(bytes);
    if (result.status == mqtt::DecodeStatus::kIncomplete) continue;
    if (result.status != mqtt::DecodeStatus::kComplete) return false;
    if (type == mqtt::PacketType::kConnack) {
      const auto* connack = std::get_if<mqtt::Connack>(&result.packet);
      return connack != nullptr && connack->return_code == mqtt::kConnectAccepted;
    }
    return std::holds_alternative<mqtt::Suback>(result.packet);
  }
  return false;
}

bool subscribe(Subscriber& s, int port, const std::string& filter) {
  s.fd = bench::connect_loopback(port);
  if (s.fd < 0) return false;
  mqtt::Subscribe subscription;
  subscription.packet_id = 1;
  subscription.filters.emplace_back(filter, s.options.qos);
  mqtt::Connect connect = mqtt::client_connect("bench-probe-" + std::to_string(getpid()), true, 0);
  if (s.options.login) {
    connect.user_name = s.options.user;
    connect.password = s.options.password;
  }
  const auto send_packet = [&](const std::string& bytes) {
    return send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  if (!send_packet(mqtt::encode(connect)) || !expect_packet(s.fd, mqtt::PacketType::kConnack) ||
      !send_packet(mqtt::encode(subscription)) || !expect_packet(s.fd, mqtt::PacketType::kSuback)) {
    return false;
  }
  s.reader = std::thread([&s] { s.read_loop(); });
  return true;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// One POST with "Connection: close": milliseconds until the server closed, or -1.
double post_once(int port, const std::string& request) {
  const auto start = Clock::now();
  const std::string reply = bench::http_exchange(port, request);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run_count(int port, const std::string& filter, int idle_seconds,
              const SubscriberOptions& options) {
  Subscriber s;
  s.options = options;
  if (!subscribe(s, port, filter)) {
    std::printf("subscribe failed\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Counts until the first message, then until none came for the idle time.
  const auto give_up = Clock::now() + std::chrono::seconds(600);
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.count > 0 && now_ns() - s.last_ns > std::int64_t{idle_seconds} * 1000000000) break;
  }
  std::printf("delivered %ld\n", s.count.load());
  std::printf("first to last %.3f s\n", static_cast<double>(s.last_ns - s.first_ns) / 1e9);
  return 0;
}

struct PostRun {
  std::vector<double> replies_ms;
  long sent = 0;
  long failures = 0;
  double seconds = 0;
};

std::string form_post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Posts rate * seconds requests, each due at its own time on a fixed schedule, from a few
// threads; request(i) makes the i-th. Every request waits for its due time, so a slow reply
// delays only its own thread.
template <typename MakeRequest>
PostRun post_at_rate(int http_port, int rate, int seconds, int threads, MakeRequest request) {
  PostRun run;
  std::mutex reply_mutex;
  std::atomic<long> failures{0};
  run.sent = static_cast<long>(rate) * seconds;
  const auto start = Clock::now();
  const double interval_ns = 1e9 / rate;
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      for (;;) {
        const long i = next++;
        if (i >= run.sent) break;
        const auto due =
            start + std::chrono::nanoseconds(static_cast<std::int64_t>(i * interval_ns));
        std::this_thread::sleep_until(due);
        const double ms = post_once(http_port, request(i));
        if (ms < 0) {
          ++failures;
        } else {
          mine.push_back(ms);
        }
      }
      std::lock_guard lock(reply_mutex);
      run.replies_ms.insert(run.replies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.failures = failures;
  return run;
}

int run_latency(int http_port, int mqtt_port, int rate, int seconds, int threads,
                const SubscriberOptions& options) {
  Subscriber s;
  s.options = options;
  s.measure = true;
  if (!subscribe(s, mqtt_port, "rtmp/play/latency")) {
    std::printf("subscribe failed\n");
    return 1;
  }
  const PostRun run = post_at_rate(http_port, rate, seconds, threads, [](long) {
    return form_post(
        "/api/rtmp/play",
        "tcurl=rtmp%3A%2F%2F127.0.0.1%2Flive&name=latency&clientid=" + std::to_string(now_ns()));
  });
  for (int i = 0; i < 300 && s.count < run.sent - run.failures; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> latencies;
  {
    std::lock_guard lock(s.mutex);
    latencies = s.latencies_ms;
  }
  std::printf("sent %ld at %.0f/s (%ld failed), delivered %ld\n", run.sent,
              static_cast<double>(run.sent) / run.seconds, run.failures, s.count.load());
  std::printf("reply time ms: p50 %.3f p99 %.3f\n", percentile(run.replies_ms, 0.50),
              percentile(run.replies_ms, 0.99));
  std::printf("post to receipt ms: p50 %.3f p99 %.3f\n", percentile(latencies, 0.50),
              percentile(latencies, 0.99));
  return 0;
}

int run_replies(int http_port, const std::string& path, const std::string& form, int rate,
                int seconds, int threads) {
  const PostRun run = post_at_rate(http_port, rate, seconds, threads, [&](long i) {
    std::string body = form;
    for (std::size_t at; (at = body.find("{n}")) != std::string::npos;) {
      body.replace(at, 3, std::to_string(i));
    }
    return form_post(path, body);
  });
  std::printf("sent %ld at %.0f/s, not 2xx or failed %ld\n", run.sent,
              static_cast<double>(run.sent) / run.seconds, run.failures);
  std::printf("reply time ms: p50 %.3f p99 %.3f max %.3f\n", percentile(run.replies_ms, 0.50),
              percentile(run.replies_ms, 0.99), percentile(run.replies_ms, 1.0));
  return 0;
}

// Reads the subscriber options from argv[first] on; false on anything else.
bool read_options(int argc, char** argv, int first, SubscriberOptions& options) {
  for (int i = first; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--qos" && i + 1 < argc) {
      options.qos = std::string(argv[++i]) == "1" ? 1 : 0;
    } else if (option == "--login" && i + 2 < argc) {
      options.login = true;
      options.user = argv[++i];
      std::ifstream file(argv[++i]);
      if (!std::getline(file, options.password)) {
        std::fprintf(stderr, "cannot read the password file %s\n", argv[i]);
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  SubscriberOptions options;
  if (mode == "count" && argc >= 5 && read_options(argc, argv, 5, options))
    return run_count(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), options);
  if (mode == "latency" && argc >= 7 && read_options(argc, argv, 7, options)) {
    return run_latency(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                       std::atoi(argv[5]), std::atoi(argv[6]), options);
  }
  if (mode == "replies" && argc == 8) {
    return run_replies(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                       std::atoi(argv[7]));
  }
  std::fprintf(stderr,
               "usage: stream_event_probe count <mqtt port> <filter> <idle seconds> [options]\n"
               "       stream_event_probe latency <http port> <mqtt port> <rate> <seconds> "
               "<threads> [options]\n"
               "       stream_event_probe replies <http port> <path> <form> <rate> <seconds> "
               "<threads>\n"
               "options of count and latency: [--qos 0|1] [--login <user> <password file>]\n");
  return 2;
}
