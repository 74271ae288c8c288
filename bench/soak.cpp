// Soak driver: holds many MQTT clients on the broker (QoS 0 and QoS 1 subscribers, some with
// persistent sessions that drop and reconnect), posts stream events at a steady rate, logs in
// and searches users, and fetches static files, all against one running server for a bounded
// time. It samples the server's resident memory and open descriptors, and at the end checks
// that every accepted event reached every persistent QoS 1 subscriber.
//
//   soak --http-port P --mqtt-port M --pid PID [--seconds 600] [--clients 1000] [--rate 20]
//        [--password-digest HEX]
//
// Exit code 0 when no event was lost, no request failed and memory and descriptors stayed flat.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "mqtt/mqtt_codec.h"

using namespace veltrane;

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Command-line settings; any flag that is not given keeps the default shown here, and parse only
// overrides keys it recognises.
struct Options {
  int http_port = 10000;
  int mqtt_port = 1883;
  int pid = 0;
  int seconds = 600;
  int clients = 1000;
  int rate = 20;  // stream events per second
  std::string password_digest = "5fca51145e4973c72a50b4bdc66a268b";  // MD5 of "bench-admin", see bench/lib.sh
};

// Counters bumped by every coroutine and printed by main once the io_context stops; all coroutines
// run on main's single thread, so plain increments are enough.
struct Totals {
  long events_posted = 0;
  long events_accepted = 0;
  long http_failures = 0;
  long logins = 0;
  long searches = 0;
  long static_fetches = 0;
  long mqtt_connect_failures = 0;
  long reconnects = 0;
  long deliveries = 0;
};

Totals totals;
std::vector<char> accepted;  // accepted[seq] = 1 once the server answered "ok" for event seq
// Set once by the controlling coroutine in main after the last sample. The posting, HTTP and
// non-persistent subscriber loops then wind down, while persistent subscribers keep reconnecting
// to collect what the broker queued.
bool stopping = false;

// Every connection goes to the IPv4 loopback address; the port is narrowed to 16 bits with no
// range check.
const tcp::endpoint endpoint_for(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// ---- MQTT, the little of it a subscriber needs ----

std::string connect_packet(const std::string& client_id, bool clean_session) {
  // The 30 s keep-alive asked for here is what the pinger in run_subscriber stays inside by
  // pinging after 15 s.
  return mqtt::encode(mqtt::client_connect(client_id, clean_session, 30));
}

// Builds a SUBSCRIBE with a single filter; callers always pass packet id 1 because a connection
// subscribes at most once.
std::string subscribe_packet(std::uint16_t id, const std::string& filter, int qos) {
  mqtt::Subscribe subscribe;
  subscribe.packet_id = id;
  subscribe.filters.emplace_back(filter, static_cast<std::uint8_t>(qos));
  return mqtt::encode(subscribe);
}

// A raw MQTT packet: type keeps the whole first fixed-header byte (packet type in the high nibble,
// flags in the low one), and body holds the remaining bytes undecoded.
struct Packet {
  unsigned char type = 0;
  std::string body;
};

// Decodes the remaining-length varint: each byte adds its low 7 bits times a growing power of 128,
// a clear top bit ends it, and at most 4 bytes are read. For example, bytes 0xC1 0x02 give 65 + 2
// * 128 = 321.
awaitable<Packet> read_packet(tcp::socket& socket) {
  Packet packet;
  unsigned char first = 0;
  co_await asio::async_read(socket, asio::buffer(&first, 1), use_awaitable);
  packet.type = first;
  std::size_t length = 0;
  std::size_t multiplier = 1;
  for (int i = 0; i < 4; ++i) {
    unsigned char byte = 0;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), use_awaitable);
    length += (byte & 0x7F) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) break;
  }
  // Zero-length packets skip the second read. A closed connection makes async_read throw, and
  // callers catch that.
  packet.body.resize(length);
  if (length > 0) co_await asio::async_read(socket, asio::buffer(packet.body), use_awaitable);
  co_return packet;
}

// One subscriber. Persistent subscribers (clean session 0, QoS 1) drop their connection now and
// then and come back; the broker must keep their messages meanwhile.
struct Subscriber {
  // Also used as the MQTT client id, so a persistent subscriber returns to the same broker session
  // on every visit.
  std::string client_id;
  std::string filter;
  int qos = 0;
  bool persistent = false;
  // Sized to max_events in main for persistent subscribers only; for the others it stays empty and
  // the bounds check ignores their deliveries.
  std::vector<char> received;  // by event sequence number, for persistent subscribers
  bool connected = false;
};

// Returns the number after the last dash in the topic, so a topic ending in soak-42 gives 42. It
// returns -1 when there is no dash, and strtol gives 0 for a non-numeric tail.
long parse_sequence(std::string_view topic) {
  const auto dash = topic.rfind('-');
  if (dash == std::string_view::npos) return -1;
  return std::strtol(std::string(topic.substr(dash + 1)).c_str(), nullptr, 10);
}

// Runs one subscriber through repeated visits: connect, check the CONNACK, subscribe if needed,
// read PUBLISH packets until the socket closes, then pause and reconnect.
awaitable<void> run_subscriber(Subscriber& s, Options options, unsigned seed) {
  auto executor = co_await asio::this_coro::executor;
  std::mt19937 random(seed);
  bool subscribed = false;
  // After stopping, only a persistent subscriber that is not currently connected goes around
  // again.
  while (!stopping || (s.persistent && !s.connected)) {
    tcp::socket socket(executor);
    try {
      co_await socket.async_connect(endpoint_for(options.mqtt_port), use_awaitable);
      // A clean session is requested for every subscriber except the persistent ones.
      const std::string connect = connect_packet(s.client_id, !s.persistent);
      co_await asio::async_write(socket, asio::buffer(connect), use_awaitable);
      const Packet connack = co_await read_packet(socket);
      // Only a CONNACK (type 2) with a two-byte body and return code 0 is accepted; anything else
      // ends this subscriber for good and counts as a failure.
      if ((connack.type >> 4) != 2 || connack.body.size() != 2 || connack.body[1] != 0) {
        ++totals.mqtt_connect_failures;
        co_return;
      }
      // The session-present flag is bit 0 of the first CONNACK byte.
      const bool session_present = (connack.body[0] & 1) != 0;
      // Resubscribes unless this persistent subscriber already subscribed and the broker reports
      // its session kept. The SUBACK is not awaited; the read loop drops it as a non-PUBLISH
      // packet.
      if (!s.persistent || !subscribed || !session_present) {
        const std::string subscribe = subscribe_packet(1, s.filter, s.qos);
        co_await asio::async_write(socket, asio::buffer(subscribe), use_awaitable);
        subscribed = true;
      }
      s.connected = true;
      // Persistent subscribers stay for 10 to 40 s, the others for the whole run.
      const auto stay =
          s.persistent ? std::chrono::seconds(10 + random() % 30) : std::chrono::hours(24);
      const auto leave_at = std::chrono::steady_clock::now() + stay;
      auto last_ping = std::chrono::steady_clock::now();
      // Wakes the pinger coroutine once a second; cancelled after the read loop ends so that
      // coroutine wakes and exits.
      asio::steady_timer pinger(executor);
      // The reader runs alongside a pinger that keeps the connection alive and ends the visit.
      bool reading = true;
      asio::co_spawn(
          executor,
          [&]() -> awaitable<void> {
            while (reading) {
              pinger.expires_after(1s);
              try {
                // Cancellation arrives as an exception; it is swallowed so that the reading flag
                // alone decides whether to stop.
                co_await pinger.async_wait(use_awaitable);
              } catch (...) {
              }
              if (!reading) break;
              const auto now = std::chrono::steady_clock::now();
              // Closing the socket makes the pending read_packet throw, which ends the visit.
              // Non-persistent subscribers leave on stopping. Persistent ones leave at their
              // departure time only before stopping, so after it they stay and collect.
              if ((stopping && !s.persistent) || (now >= leave_at && !stopping)) {
                boost::system::error_code ignored;
                socket.close(ignored);
                break;
              }
              // The check runs once a second, so PINGREQ goes out about every 16 s, well inside
              // the 30 s keep-alive.
              if (now - last_ping > 15s) {
                last_ping = now;
                static const std::string ping("\xc0\x00", 2);
                boost::system::error_code ignored;
                asio::write(socket, asio::buffer(ping), ignored);
              }
            }
          },
          asio::detached);
      try {
        for (;;) {
          Packet p = co_await read_packet(socket);
          // Only PUBLISH (type 3) is handled; SUBACK, PINGRESP and every other type are skipped.
          if ((p.type >> 4) != 3) continue;
          // QoS sits in bits 1 and 2 of the first fixed-header byte.
          const int qos = (p.type >> 1) & 3;
          // The topic is a two-byte big-endian length followed by its bytes; a body too short for
          // them ends the visit.
          if (p.body.size() < 2) break;
          const std::size_t topic_length =
              (static_cast<unsigned char>(p.body[0]) << 8) | static_cast<unsigned char>(p.body[1]);
          if (p.body.size() < 2 + topic_length) break;
          const std::string_view topic(p.body.data() + 2, topic_length);
          // Counts every PUBLISH, including redeliveries of the same event.
          ++totals.deliveries;
          if (s.persistent) {
            const long seq = parse_sequence(topic);
            // Sequence numbers that are missing or outside received are ignored.
            if (seq >= 0 && static_cast<std::size_t>(seq) < s.received.size()) s.received[seq] = 1;
          }
          // For QoS 1 or 2 the packet id follows the topic. It is echoed in a PUBACK (0x40) or
          // PUBREC (0x50) with remaining length 2.
          if (qos > 0 && p.body.size() >= 4 + topic_length) {
            std::string ack = qos == 1 ? "\x40\x02" : "\x50\x02";
            ack += p.body.substr(2 + topic_length, 2);
            co_await asio::async_write(socket, asio::buffer(ack), use_awaitable);
          }
        }
      } catch (...) {
      }
      // The flag must be cleared before cancel, so that the pinger's wake-up does not close or
      // ping again.
      reading = false;
      pinger.cancel();
      s.connected = false;
    } catch (...) {
      // A failed connect, or a throw before the read loop starts, counts as a connect failure.
      ++totals.mqtt_connect_failures;
      s.connected = false;
    }
    // Pauses 500 to 1999 ms between visits, for example 500 + 1499 ms. Each pause counts as a
    // reconnect.
    if (!stopping || s.persistent) {
      ++totals.reconnects;
      asio::steady_timer pause(executor);
      pause.expires_after(std::chrono::milliseconds(500 + random() % 1500));
      co_await pause.async_wait(use_awaitable);
    }
    if (stopping && s.persistent && s.connected) break;
  }
}

// ---- HTTP ----

awaitable<std::string> http_exchange(int port, std::string request) {
  // Sends one request on a fresh connection and collects bytes until a read reports an error,
  // keeping the bytes that came with it. Connect and write errors throw to the caller.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect(endpoint_for(port), use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
  std::string response;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                          asio::redirect_error(use_awaitable, ec));
    response.append(buffer, n);
    // End of file is the normal finish, since every request asks for Connection: close.
    if (ec) break;
  }
  co_return response;
}

// Builds a form POST whose Content-Length is the body's byte count; an empty cookie leaves out the
// Cookie header.
std::string post(const std::string& path, const std::string& body, const std::string& cookie = "") {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return request;
}

// Posts event seq as a play callback. It counts as accepted only on a 200 status with a quoted ok
// in the body, and accepted[seq] is what the final loss check compares against each persistent
// subscriber.
awaitable<void> post_event(Options options, long seq) {
  try {
    const std::string body = "name=soak-" + std::to_string(seq) +
                             "&tcurl=rtmp%3A%2F%2F127.0.0.1%2Flive&clientid=" + std::to_string(seq);
    const std::string response =
        co_await http_exchange(options.http_port, post("/api/rtmp/play", body));
    if (response.starts_with("HTTP/1.1 200") && response.find("\"ok\"") != std::string::npos) {
      ++totals.events_accepted;
      accepted[static_cast<std::size_t>(seq)] = 1;
    } else {
      ++totals.http_failures;
    }
  } catch (...) {
    ++totals.http_failures;
  }
}

// Spawns one post_event per period without waiting for its answer, so slow responses overlap
// instead of lowering the rate. Deadlines accumulate from the start: rate 20 gives 50000 µs, and a
// late wake-up is made up by a shorter next wait.
awaitable<void> post_events(Options options, long max_events) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto period = std::chrono::microseconds(1'000'000 / options.rate);
  auto next = std::chrono::steady_clock::now();
  // Stopping at max_events keeps accepted[seq] in range.
  for (long seq = 0; seq < max_events && !stopping; ++seq) {
    ++totals.events_posted;
    asio::co_spawn(executor, post_event(options, seq), asio::detached);
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
  }
}

// Once a second until stopping: log in, search with the session cookie, then fetch the root page
// four times. Any throw counts one failure and skips the rest of that round.
awaitable<void> users_and_files(Options options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!stopping) {
    try {
      const std::string login = co_await http_exchange(
          options.http_port, post("/api/login", "user=admin&pwd=" + options.password_digest));
      // The cookie is taken from tkz= up to the next semicolon, or to the end of the response when
      // there is none, because npos minus cookie_at makes substr take the rest.
      const auto cookie_at = login.find("tkz=");
      if (!login.starts_with("HTTP/1.1 200") || cookie_at == std::string::npos) {
        ++totals.http_failures;
      } else {
        ++totals.logins;
        const auto end = login.find(';', cookie_at);
        const std::string cookie = login.substr(cookie_at, end - cookie_at);
        const std::string search = co_await http_exchange(
            options.http_port,
            "GET /api/user_search?limit=10&page=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                cookie + "\r\nConnection: close\r\n\r\n");
        if (search.starts_with("HTTP/1.1 200") && search.find("\"count\"") != std::string::npos) {
          ++totals.searches;
        } else {
          ++totals.http_failures;
        }
      }
      for (int i = 0; i < 4; ++i) {
        const std::string page = co_await http_exchange(
            options.http_port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (page.starts_with("HTTP/1.1 200")) {
          ++totals.static_fetches;
        } else {
          ++totals.http_failures;
        }
      }
    } catch (...) {
      ++totals.http_failures;
    }
    timer.expires_after(1s);
    co_await timer.async_wait(use_awaitable);
  }
}

// ---- the server's resources ----

long resident_kib(int pid) {
  // Returns VmRSS in KiB from the process status file, or -1 when the process or the field is
  // absent.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Counts the entries of the process's fd directory; any error while opening or iterating gives -1.
long open_descriptors(int pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// Reads flags as key/value pairs. Unknown keys are skipped with their value, a trailing lone flag
// is ignored, and atoi gives 0 for non-numbers. Rate is held at 1 or more so the period division
// in post_events cannot divide by zero.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--http-port")
      o.http_port = std::atoi(value.c_str());
    else if (key == "--mqtt-port")
      o.mqtt_port = std::atoi(value.c_str());
    else if (key == "--pid")
      o.pid = std::atoi(value.c_str());
    else if (key == "--seconds")
      o.seconds = std::atoi(value.c_str());
    else if (key == "--clients")
      o.clients = std::atoi(value.c_str());
    else if (key == "--rate")
      o.rate = std::max(1, std::atoi(value.c_str()));
    else if (key == "--password-digest")
      o.password_digest = value;
  }
  return o;
}

// Raises the soft open-file limit to the hard limit so all subscriber sockets and HTTP connections
// fit; any failure is ignored.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  raise_descriptor_limit();
  // Concurrency hint 1: everything runs on this thread, which is why the globals need no locks.
  asio::io_context io(1);

  // One slot per possible event, matching the bound in post_events; rate 20 over 600 s gives
  // 12001.
  const long max_events = static_cast<long>(options.rate) * options.seconds + 1;
  accepted.assign(static_cast<std::size_t>(max_events), 0);

  // A tenth persistent QoS 1 subscribers on everything; three tenths clean QoS 1 and three tenths
  // QoS 0 on the play events; the rest idle on topics nobody publishes to.
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < options.clients; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->client_id = "soak-" + std::to_string(i);
    // For example, i = 0, 10, 20 are persistent, remainders 1–3 are clean QoS 1, 4–6 are QoS 0,
    // and 7–9 idle.
    const int kind = i % 10;
    if (kind == 0) {
      s->persistent = true;
      s->qos = 1;
      s->filter = "rtmp/#";
      s->received.assign(static_cast<std::size_t>(max_events), 0);
    } else if (kind <= 3) {
      s->qos = 1;
      s->filter = "rtmp/play/#";
    } else if (kind <= 6) {
      s->filter = "rtmp/play/+";
    } else {
      s->filter = "node/" + std::to_string(i) + "/#";
    }
    // The unique_ptr keeps each Subscriber's address fixed while the vector grows, because the
    // coroutine holds a reference. Seed i gives every subscriber its own visit lengths.
    asio::co_spawn(io, run_subscriber(*s, options, static_cast<unsigned>(i)), asio::detached);
    subscribers.push_back(std::move(s));
  }

  struct Sample {
    int second;
    long rss_kib;
    long fds;
  };
  std::vector<Sample> samples;
  const auto started = std::chrono::steady_clock::now();
  // Controls the run: waits, starts the load, samples, sets stopping, waits for persistent
  // subscribers, then stops the io_context.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // Let every client connect before the load starts.
        timer.expires_after(5s);
        co_await timer.async_wait(use_awaitable);
        asio::co_spawn(executor, post_events(options, max_events), asio::detached);
        asio::co_spawn(executor, users_and_files(options), asio::detached);
        // Aims for about 30 samples, so 600 s samples every 20 s; runs shorter than 30 s sample
        // every second.
        const int sample_every = std::max(1, options.seconds / 30);
        for (int second = 0; second < options.seconds; second += sample_every) {
          samples.push_back({second, resident_kib(options.pid), open_descriptors(options.pid)});
          std::printf(
              "t=%4ds rss=%ld KiB fds=%ld posted=%ld accepted=%ld deliveries=%ld reconnects=%ld\n",
              second, samples.back().rss_kib, samples.back().fds, totals.events_posted,
              totals.events_accepted, totals.deliveries, totals.reconnects);
          std::fflush(stdout);
          timer.expires_after(std::chrono::seconds(sample_every));
          co_await timer.async_wait(use_awaitable);
        }
        samples.push_back(
            {options.seconds, resident_kib(options.pid), open_descriptors(options.pid)});
        stopping = true;
        // Persistent subscribers come back and collect what the broker kept for them.
        for (int wait = 0; wait < 60; ++wait) {
          timer.expires_after(500ms);
          co_await timer.async_wait(use_awaitable);
          bool complete = true;
          for (const auto& s : subscribers) {
            if (!s->persistent) continue;
            // The scan stops at the first gap, since one gap is enough to keep waiting.
            for (std::size_t seq = 0; seq < accepted.size() && complete; ++seq) {
              if (accepted[seq] && !s->received[seq]) complete = false;
            }
          }
          if (complete) break;
        }
        // Ends run_for early; otherwise it returns after seconds + 120.
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(options.seconds + 120));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Counts (subscriber, event) pairs, so one event missed by 100 persistent subscribers adds 100.
  long lost = 0;
  long persistent = 0;
  for (const auto& s : subscribers) {
    if (!s->persistent) continue;
    ++persistent;
    for (std::size_t seq = 0; seq < accepted.size(); ++seq) {
      if (accepted[seq] && !s->received[seq]) ++lost;
    }
  }

  // Flat: after a warm-up of a fifth of the run, the median of the second half of the samples
  // is at most 10 % (plus 4 MiB of allocator slack) above the first sample after warm-up. The
  // median, not the maximum: a sample taken while a login's password check holds its memory
  // is a passing peak, not growth. Descriptors: at most 5 % of the clients more.
  const std::size_t warm = samples.size() / 5;
  // With 31 samples: warm = 6, the late samples are indices 15 to 30 (16 values), and the median
  // is index 8 of that sorted list.
  long rss_warm = 0, rss_late = 0, rss_max = 0, fds_warm = 0, fds_late = 0, fds_max = 0;
  if (!samples.empty()) {
    rss_warm = samples[warm].rss_kib;
    fds_warm = samples[warm].fds;
    std::vector<long> late_rss, late_fds;
    for (std::size_t i = warm; i < samples.size(); ++i) {
      rss_max = std::max(rss_max, samples[i].rss_kib);
      fds_max = std::max(fds_max, samples[i].fds);
      if (i >= samples.size() / 2) {
        late_rss.push_back(samples[i].rss_kib);
        late_fds.push_back(samples[i].fds);
      }
    }
    std::sort(late_rss.begin(), late_rss.end());
    std::sort(late_fds.begin(), late_fds.end());
    // For an even count this takes the upper of the two middle values.
    rss_late = late_rss[late_rss.size() / 2];
    fds_late = late_fds[late_fds.size() / 2];
  }
  // For example, a warm value of 100000 KiB allows a late median up to 100000 + 10000 + 4096 =
  // 114096 KiB.
  const bool rss_flat = rss_late <= rss_warm + rss_warm / 10 + 4096;
  // With 1000 clients, up to 50 + 8 = 58 more descriptors are allowed.
  const bool fds_flat = fds_late <= fds_warm + options.clients / 20 + 8;

  std::printf("soak: %.0f s, %d clients (%ld persistent QoS 1), %ld events posted, %ld accepted\n",
              elapsed, options.clients, persistent, totals.events_posted, totals.events_accepted);
  std::printf("soak: %ld deliveries, %ld reconnects, %ld MQTT connect failures\n",
              totals.deliveries, totals.reconnects, totals.mqtt_connect_failures);
  std::printf("soak: %ld logins, %ld searches, %ld static files, %ld failed HTTP requests\n",
              totals.logins, totals.searches, totals.static_fetches, totals.http_failures);
  std::printf("soak: QoS 1 events lost for persistent subscribers: %ld\n", lost);
  std::printf(
      "soak: resident memory after warm-up %ld KiB, late median %ld KiB, max %ld KiB (%s)\n",
      rss_warm, rss_late, rss_max, rss_flat ? "flat" : "GROWING");
  std::printf("soak: open descriptors after warm-up %ld, late median %ld, max %ld (%s)\n", fds_warm,
              fds_late, fds_max, fds_flat ? "flat" : "GROWING");
  // At least one accepted event is required, so a server that accepts nothing fails even though
  // nothing was lost.
  const bool pass = lost == 0 && totals.http_failures == 0 && totals.mqtt_connect_failures == 0 &&
                    totals.events_accepted > 0 && rss_flat && fds_flat;
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
