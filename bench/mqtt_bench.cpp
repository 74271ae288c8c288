// MQTT load generator for bench/mqtt: fan-out throughput (one publisher, N subscribers) with the
// latency one subscriber sees, and memory per idle connection, against any broker on 127.0.0.1;
// and the raw relay, the reference a single-threaded broker is measured against. Raw sockets and
// the project's codec; every run is bounded in message count and time. Runs on its own threads:
// the publisher on main, two subscriber readers; the relay on main alone.
//
//   mqtt_bench free-port
//   mqtt_bench fanout <port> <qos> [subscribers=16] [messages=200000] [payload=64] [seconds=20]
//                     [window=500]
//   mqtt_bench idle <port> <broker-pid> [clients=10000]
//   mqtt_bench retained <port> <broker-pid> [topics=100000] [subscribes=1000]
//   mqtt_bench relay [seconds=120]    prints "relay listening on <port>", serves for that long
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "mqtt/mqtt_codec.h"

using namespace veltrane;

namespace {

using Clock = std::chrono::steady_clock;

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole packet (blocking, with a deadline); false on close or timeout.
bool read_packet(int fd, std::string& buffer, mqtt::DecodeResult& out, int timeout_ms = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    out = mqtt::decode_next(buffer);
    if (out.status == mqtt::DecodeStatus::kComplete) return true;
    if (out.status != mqtt::DecodeStatus::kIncomplete) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Connects and completes CONNECT (and SUBSCRIBE when a filter is given); -1 on failure.
int open_client(int port, const std::string& id, const char* filter, std::uint8_t qos) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return -1;
  std::string buffer;
  mqtt::DecodeResult reply;
  // MQTT_BENCH_PERSISTENT: the subscribers keep persistent sessions (clean session 0), so that
  // a broker that keeps them on disk writes their QoS 1 messages down.
  const bool clean = filter == nullptr || std::getenv("MQTT_BENCH_PERSISTENT") == nullptr;
  if (!write_all(fd, mqtt::encode(mqtt::client_connect(id, clean, 600))) ||
      !read_packet(fd, buffer, reply) || !std::holds_alternative<mqtt::Connack>(reply.packet) ||
      std::get<mqtt::Connack>(reply.packet).return_code != 0) {
    close(fd);
    return -1;
  }
  buffer.erase(0, reply.consumed);
  if (filter) {
    mqtt::Subscribe s;
    s.packet_id = 1;
    s.filters.emplace_back(filter, qos);
    if (!write_all(fd, mqtt::encode(s)) || !read_packet(fd, buffer, reply) ||
        !std::holds_alternative<mqtt::Suback>(reply.packet)) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The publisher's clock, stamped into the first eight bytes of every payload.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One subscriber's receive state: counts PUBLISH packets, answers QoS 1 with PUBACK; the one that
// measures latency keeps each message's time from publisher to here.
struct Subscriber {
  int fd = -1;
  std::string pending;
  std::atomic<long> received{0};
  std::vector<std::int64_t>* latencies = nullptr;
};

// Handles the bytes read for one subscriber; acks are appended to `acks`.
void consume(Subscriber& s, const char* data, std::size_t size, std::string& acks) {
  const std::int64_t arrived = s.latencies ? now_ns() : 0;
  s.pending.append(data, size);
  const std::string& b = s.pending;
  std::size_t pos = 0;
  long count = 0;
  for (;;) {
    const std::size_t avail = b.size() - pos;
    if (avail < 2) break;
    std::size_t remaining = 0;
    std::size_t header = 1;
    bool length_complete = false;
    for (int shift = 0; header < avail && header <= 4; shift += 7) {
      const auto digit = static_cast<std::uint8_t>(b[pos + header++]);
      remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
      if (!(digit & 0x80)) {
        length_complete = true;
        break;
      }
    }
    if (!length_complete || avail < header + remaining) break;
    const auto first = static_cast<std::uint8_t>(b[pos]);
    if ((first >> 4) == 3) {
      ++count;
      const bool with_id = ((first >> 1) & 3) > 0;
      const std::size_t at = pos + header;
      const std::size_t topic_len =
          (static_cast<std::size_t>(static_cast<std::uint8_t>(b[at])) << 8) |
          static_cast<std::uint8_t>(b[at + 1]);
      const std::size_t id_at = at + 2 + topic_len;
      if (with_id) {
        const char ack[4] = {0x40, 0x02, b[id_at], b[id_at + 1]};
        acks.append(ack, 4);
      }
      const std::size_t payload_at = id_at + (with_id ? 2 : 0);
      std::int64_t sent = 0;
      if (s.latencies && pos + header + remaining >= payload_at + sizeof sent) {
        std::memcpy(&sent, b.data() + payload_at, sizeof sent);
        s.latencies->push_back(arrived - sent);
      }
    }
    pos += header + remaining;
  }
  s.pending.erase(0, pos);
  s.received.fetch_add(count, std::memory_order_relaxed);
}

int run_fanout(int port, int qos, int subscriber_count, long messages, int payload_size,
               int seconds, long window_arg) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < subscriber_count; ++i) {
    auto s = std::make_unique<Subscriber>();
    s->fd = open_client(port, "bench-sub-" + std::to_string(i), "bench/fanout",
                        static_cast<std::uint8_t>(qos));
    if (s->fd < 0) {
      std::fprintf(stderr, "subscriber %d could not connect\n", i);
      return 1;
    }
    subs.push_back(std::move(s));
  }
  const int pub = open_client(port, "bench-pub", nullptr, 0);
  if (pub < 0) return 1;
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(messages));
  subs[0]->latencies = &latencies;

  std::atomic<bool> done{false};
  // Two reader threads share the subscribers.
  const int reader_threads = 2;
  std::vector<std::thread> readers;
  for (int t = 0; t < reader_threads; ++t) {
    readers.emplace_back([&, t] {
      const int ep = epoll_create1(EPOLL_CLOEXEC);
      for (int i = t; i < subscriber_count; i += reader_threads) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = subs[static_cast<std::size_t>(i)].get();
        epoll_ctl(ep, EPOLL_CTL_ADD, subs[static_cast<std::size_t>(i)]->fd, &ev);
      }
      std::vector<char> chunk(256 * 1024);
      std::string acks;
      epoll_event events[16];
      while (!done.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events, 16, 50);
        for (int k = 0; k < n; ++k) {
          auto* s = static_cast<Subscriber*>(events[k].data.ptr);
          const ssize_t got = read(s->fd, chunk.data(), chunk.size());
          if (got <= 0) continue;
          acks.clear();
          consume(*s, chunk.data(), static_cast<std::size_t>(got), acks);
          if (!acks.empty()) write_all(s->fd, acks);
        }
      }
      close(ep);
    });
  }

  const auto min_received = [&] {
    long least = messages;
    for (const auto& s : subs) least = std::min(least, s->received.load(std::memory_order_relaxed));
    return least;
  };
  // The publisher stays at most `window` messages ahead of the slowest subscriber, so neither
  // broker has to drop anything and the rate is what they deliver.
  const long window = window_arg;
  const int batch = 50;
  // One packet encoded in advance; each copy gets its packet identifier and its time.
  mqtt::Publish templ;
  templ.topic = "bench/fanout";
  const std::string payload(static_cast<std::size_t>(std::max(payload_size, 8)), 'x');
  templ.payload = payload;
  templ.qos = static_cast<std::uint8_t>(qos);
  templ.packet_id = 1;
  const std::string packet = mqtt::encode(templ);
  const std::size_t payload_at = packet.size() - payload.size();
  std::string out;
  std::uint16_t next_id = 0;
  long published = 0;
  char drain[65536];
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    const long least = min_received();
    if (least >= messages) break;
    const long allowed = std::min(messages, least + window) - published;
    if (allowed <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    out.clear();
    const std::int64_t stamp = now_ns();
    for (long k = 0; k < std::min<long>(allowed, batch); ++k) {
      const std::size_t at = out.size();
      out += packet;
      if (qos > 0) {
        if (++next_id == 0) next_id = 1;
        out[at + payload_at - 2] = static_cast<char>(next_id >> 8);
        out[at + payload_at - 1] = static_cast<char>(next_id & 0xFF);
      }
      std::memcpy(out.data() + at + payload_at, &stamp, sizeof stamp);
      ++published;
    }
    if (!write_all(pub, out)) break;
    // Discard the publisher's PUBACKs as they come.
    while (recv(pub, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  for (auto& r : readers) r.join();
  long delivered = 0;
  for (const auto& s : subs) delivered += s->received.load();
  for (const auto& s : subs) close(s->fd);
  close(pub);
  std::printf("delivered %ld of %ld in %.3f s: %.0f msg/s\n", delivered,
              messages * subscriber_count, elapsed, static_cast<double>(delivered) / elapsed);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return static_cast<double>(latencies[static_cast<std::size_t>(
                 q * static_cast<double>(latencies.size() - 1))]) /
             1000.0;
    };
    std::printf("one subscriber's latency over %zu messages: p50 %.0f us, p99 %.0f us\n",
                latencies.size(), at(0.5), at(0.99));
  }
  return delivered == messages * subscriber_count ? 0 : 2;
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int run_idle(int port, int broker_pid, int clients) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // A few connections first, so one-time allocations are not counted per client.
  for (int i = 0; i < 50; ++i) {
    const int fd = open_client(port, "bench-warm-" + std::to_string(i), nullptr, 0);
    if (fd >= 0) close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = rss_kib(broker_pid);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(clients));
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const int batch = 250;
  for (int i = 0; i < clients && Clock::now() < deadline; i += batch) {
    std::vector<int> pending;
    for (int k = i; k < std::min(clients, i + batch); ++k) {
      const int fd = bench::connect_loopback(port);
      if (fd < 0) break;
      write_all(fd,
                mqtt::encode(mqtt::client_connect("bench-idle-" + std::to_string(k), true, 600)));
      pending.push_back(fd);
    }
    for (int fd : pending) {
      std::string buffer;
      mqtt::DecodeResult reply;
      if (read_packet(fd, buffer, reply)) {
        fds.push_back(fd);
      } else {
        close(fd);
      }
    }
    if (static_cast<int>(pending.size()) < std::min(batch, clients - i)) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = rss_kib(broker_pid);
  std::printf("connected %zu clients; RSS %ld KiB -> %ld KiB: %.0f bytes per connection\n",
              fds.size(), before, after,
              fds.empty() ? 0.0 : (after - before) * 1024.0 / static_cast<double>(fds.size()));
  for (int fd : fds) close(fd);
  return static_cast<int>(fds.size()) == clients ? 0 : 2;
}

// The broker's CPU time so far (user and system), in seconds.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads packets until `publishes` PUBLISH and `subacks` SUBACK packets came, or the deadline.
bool read_until(int fd, std::string& buffer, long publishes, long subacks, Clock::time_point end) {
  long got_publishes = 0;
  long got_subacks = 0;
  while (got_publishes < publishes || got_subacks < subacks) {
    mqtt::DecodeResult reply;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !read_packet(fd, buffer, reply, static_cast<int>(left.count()))) {
      std::fprintf(stderr, "got %ld of %ld PUBLISH and %ld of %ld SUBACK\n", got_publishes,
                   publishes, got_subacks, subacks);
      return false;
    }
    buffer.erase(0, reply.consumed);
    if (std::holds_alternative<mqtt::Publish>(reply.packet)) ++got_publishes;
    if (std::holds_alternative<mqtt::Suback>(reply.packet)) ++got_subacks;
  }
  return true;
}

// A retained store of `topics` topics retained/<a>/<b>/<c> (a, b < 100, c < 10; one-byte
// payloads), then `subscribes` wildcard SUBSCRIBEs "+/<a>/<b>/+" in one write, each matching the
// ten topics below one <a>/<b>: the time until every SUBACK and retained message is in, and the
// broker's CPU time for it.
int run_retained(int port, int broker_pid, int topics, int subscribes) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  const int publisher = open_client(port, "bench-retainer", nullptr, 0);
  const int subscriber = open_client(port, "bench-walker", nullptr, 0);
  if (publisher < 0 || subscriber < 0) return 2;
  const auto topic = [](int i) {
    return "retained/" + std::to_string(i / 1000 % 100) + "/" + std::to_string(i / 10 % 100) + "/" +
           std::to_string(i % 10);
  };
  const auto store_start = Clock::now();
  std::string burst;
  for (int i = 0; i < topics; ++i) {
    mqtt::Publish publish;
    const std::string name = topic(i);
    publish.topic = name;
    publish.payload = "r";
    publish.retain = true;
    burst += mqtt::encode(publish);
    if (burst.size() > 256 * 1024 || i + 1 == topics) {
      if (!write_all(publisher, burst)) return 2;
      burst.clear();
    }
  }
  // The PINGRESP comes once the broker has taken every PUBLISH before it.
  std::string buffer;
  mqtt::DecodeResult reply;
  if (!write_all(publisher, mqtt::encode(mqtt::Bare{mqtt::PacketType::kPingreq})) ||
      !read_packet(publisher, buffer, reply, 60000)) {
    return 2;
  }
  const double store_seconds = std::chrono::duration<double>(Clock::now() - store_start).count();

  std::string requests;
  long expected = 0;
  for (int k = 0; k < subscribes; ++k) {
    const int a = k % 100;
    const int b = k / 100 % 100;
    mqtt::Subscribe s;
    s.packet_id = static_cast<std::uint16_t>(k + 1);
    s.filters.emplace_back("+/" + std::to_string(a) + "/" + std::to_string(b) + "/+", 0);
    requests += mqtt::encode(s);
    for (int c = 0; c < 10; ++c) expected += (a * 1000 + b * 10 + c) < topics ? 1 : 0;
  }
  const double cpu_before = cpu_seconds(broker_pid);
  const auto start = Clock::now();
  if (!write_all(subscriber, requests)) return 2;
  std::string pending;
  const bool complete = read_until(subscriber, pending, expected, subscribes, end);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(broker_pid) - cpu_before;
  std::printf(
      "stored %d retained topics in %.2f s; %d wildcard SUBSCRIBEs answered with %ld "
      "retained messages: %.3f s elapsed, %.3f s broker CPU\n",
      topics, store_seconds, subscribes, expected, seconds, cpu);
  close(publisher);
  close(subscriber);
  return complete ? 0 : 2;
}

// The raw relay: the most a single-threaded broker could do on this machine. It answers each
// client's CONNECT and SUBSCRIBE so that the same load generator drives it, and from the first
// PUBLISH on it treats that client as the publisher: its socket is read in large reads and each
// chunk is written, as it is, to every subscriber (one thread, epoll). A subscriber that cannot
// take a chunk keeps the rest, and the publisher is not read until every rest is written. What
// subscribers send after their SUBSCRIBE (PUBACKs) is read and dropped.
int run_relay(int seconds) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("relay listener");
    return 1;
  }
  std::printf("relay listening on %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  struct Client {
    int fd = -1;
    std::string input;  // until its first PUBLISH: handshake packets not yet complete
    std::string rest;   // a subscriber's part of a chunk not yet written
    bool subscriber = false;
  };
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &listen_event);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Client*> subscribers;
  Client* publisher = nullptr;
  std::size_t behind = 0;  // subscribers with a rest
  std::vector<char> chunk(256 * 1024);

  const auto forget = [&](Client* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (!c->rest.empty()) --behind;
    c->rest.clear();
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), c), subscribers.end());
    if (publisher == c) publisher = nullptr;
    c->fd = -1;
  };
  const auto set_events = [&](Client* c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  };
  // Writes bytes to a subscriber without blocking; what does not fit waits as its rest. False
  // when the subscriber is gone.
  const auto forward = [&](Client* s, const char* data, std::size_t size) {
    const ssize_t n = send(s->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (sent == size) return true;
    s->rest.assign(data + sent, size - sent);
    ++behind;
    set_events(s, EPOLLIN | EPOLLOUT);
    return true;
  };
  // The publisher's bytes from its first PUBLISH on go to every subscriber.
  std::vector<Client*> gone;
  const auto relay = [&](const char* data, std::size_t size) {
    gone.clear();
    for (Client* s : subscribers) {
      if (!s->rest.empty()) {
        s->rest.append(data, size);
      } else if (!forward(s, data, size)) {
        gone.push_back(s);
      }
    }
    for (Client* s : gone) forget(s);
    if (publisher && behind > 0) set_events(publisher, 0);
  };
  // Handshake packets before the first PUBLISH: CONNACK, SUBACK, PINGRESP.
  const auto handshake = [&](Client* c) {
    std::size_t used = 0;
    for (;;) {
      const mqtt::DecodeResult r = mqtt::decode_next(std::string_view(c->input).substr(used));
      if (r.status == mqtt::DecodeStatus::kIncomplete) break;
      if (r.status != mqtt::DecodeStatus::kComplete) return forget(c);
      if (std::holds_alternative<mqtt::Publish>(r.packet) && !c->subscriber && !publisher) {
        publisher = c;
        const std::string bytes = c->input.substr(used);
        c->input.clear();
        return relay(bytes.data(), bytes.size());
      }
      used += r.consumed;
      std::string reply;
      if (std::holds_alternative<mqtt::Connect>(r.packet)) {
        reply = mqtt::encode(mqtt::Connack{false, 0});
      } else if (const auto* sub = std::get_if<mqtt::Subscribe>(&r.packet)) {
        std::vector<std::uint8_t> granted;
        for (const auto& filter : sub->filters) granted.push_back(filter.second);
        reply = mqtt::encode(mqtt::Suback{sub->packet_id, granted});
        if (!c->subscriber) subscribers.push_back(c);
        c->subscriber = true;
      } else if (const auto* bare = std::get_if<mqtt::Bare>(&r.packet);
                 bare && bare->type == mqtt::PacketType::kPingreq) {
        reply = mqtt::encode(mqtt::Bare{mqtt::PacketType::kPingresp});
      }
      if (!reply.empty() && !write_all(c->fd, reply)) return forget(c);
    }
    c->input.erase(0, used);
  };

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  epoll_event events[64];
  while (Clock::now() < end) {
    const int n = epoll_wait(ep, events, 64, 100);
    for (int k = 0; k < n; ++k) {
      auto* c = static_cast<Client*>(events[k].data.ptr);
      if (!c) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = client.get();
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        clients.push_back(std::move(client));
        continue;
      }
      if (c->fd < 0) continue;
      if ((events[k].events & EPOLLOUT) && !c->rest.empty()) {
        const ssize_t sent = send(c->fd, c->rest.data(), c->rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          forget(c);
          continue;
        }
        if (sent > 0) c->rest.erase(0, static_cast<std::size_t>(sent));
        if (c->rest.empty()) {
          set_events(c, EPOLLIN);
          if (--behind == 0 && publisher) set_events(publisher, EPOLLIN);
        }
      }
      if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      const ssize_t got = read(c->fd, chunk.data(), chunk.size());
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        forget(c);
        continue;
      }
      if (got < 0) continue;
      if (c == publisher) {
        relay(chunk.data(), static_cast<std::size_t>(got));
      } else if (!c->subscriber) {
        c->input.append(chunk.data(), static_cast<std::size_t>(got));
        handshake(c);
      }  // a subscriber's acknowledgements are dropped
    }
  }
  return 0;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int arg(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "free-port") {
    std::printf("%d\n", free_port());
    return 0;
  }
  if (mode == "fanout" && argc >= 4) {
    return run_fanout(std::atoi(argv[2]), std::atoi(argv[3]), arg(argc, argv, 4, 16),
                      arg(argc, argv, 5, 200000), arg(argc, argv, 6, 64), arg(argc, argv, 7, 20),
                      arg(argc, argv, 8, 500));
  }
  if (mode == "idle" && argc >= 4) {
    return run_idle(std::atoi(argv[2]), std::atoi(argv[3]), arg(argc, argv, 4, 10000));
  }
  if (mode == "relay") return run_relay(arg(argc, argv, 2, 120));
  if (mode == "retained" && argc >= 4) {
    return run_retained(std::atoi(argv[2]), std::atoi(argv[3]), arg(argc, argv, 4, 100000),
                        arg(argc, argv, 5, 1000));
  }
  std::fprintf(stderr,
               "usage: mqtt_bench free-port | fanout <port> <qos> [subs] [messages] [payload] "
               "[seconds] [window] | idle <port> <broker-pid> [clients] | retained <port> "
               "<broker-pid> [topics] [subscribes] | relay [seconds]\n");
  return 2;
}
