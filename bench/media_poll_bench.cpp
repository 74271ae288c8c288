// The cost of one poll of a busy media server: a statistics page as nginx's RTMP module writes it
// for `streams` streams with `viewers` players in all, served over loopback HTTP by this program,
// fetched and parsed by the hub's own poller code (MediaPoller::poll_once), then reconciled into
// a registry. Also serves such a page for bench/media_fleet.
//
//   media_poll_bench measure [streams=1000] [viewers=10000] [rounds=20]
//   media_poll_bench serve <port> [streams=1000] [viewers=10000]
//
// measure prints the page size, the fetch and parse time (p50, max), the parse time alone and the
// reconcile time, and a RESULT line per figure. Runs on the calling thread; the page server on
// its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "fleet/media_poller.h"
#include "streams/stream_registry.h"

namespace {

using namespace veltrane;
namespace asio = boost::asio;

// Builds a statistics page in the nginx RTMP module's XML layout: every stream gets viewers /
// streams players plus one publishing client, and the first viewers % streams streams get one
// extra player, so 10 viewers over 3 streams gives 4, 3 and 3.
std::string busy_page(int streams, int viewers) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rtmp>\n<nginx_version>1.22.1</nginx_version>\n"
      "<uptime>3600</uptime>\n<bw_in>500000000</bw_in>\n<bytes_in>900000000000</bytes_in>\n"
      "<bw_out>5000000000</bw_out>\n<bytes_out>9000000000000</bytes_out>\n<server>\n"
      "<application>\n<name>live</name>\n<live>\n";
  // Incremented before each use, so client ids start at 2 and no two clients on the page share
  // one.
  int client = 1;
  for (int s = 0; s < streams; ++s) {
    const int players = viewers / streams + (s < viewers % streams ? 1 : 0);
    xml += "<stream>\n<name>cam" + std::to_string(s) +
           "</name>\n<time>3600000</time><bw_in>2500000</bw_in>\n<bytes_in>1125000000</bytes_in>\n"
           "<bw_out>25000000</bw_out>\n<bytes_out>11250000000</bytes_out>\n<bw_audio>128000</"
           "bw_audio>\n"
           "<bw_video>2372000</bw_video>\n";
    for (int p = 0; p < players; ++p) {
      ++client;
      // The address is derived from the id so each player differs: client 251 gives 10.1.1.1.
      xml += "<client><id>" + std::to_string(client) + "</id><address>10.1." +
             std::to_string(client / 250 % 250) + "." + std::to_string(client % 250) +
             "</address><time>120000</time><flashver>LNX 9,0,124,2</flashver><dropped>0</dropped>"
             "<avsync>12</avsync><timestamp>3600000</timestamp><active/></client>\n";
    }
    // The stream's publisher, flagged publishing, with its media metadata; the stream's nclients
    // counts its players plus this publisher.
    xml +=
        "<client><id>" + std::to_string(++client) +
        "</id><address>192.0.2.7</address><time>3600000</time><flashver>FMLE/3.0 (compatible; "
        "Lavf59.27</flashver><dropped>0</dropped><avsync>-7</avsync><timestamp>3600000</timestamp>"
        "<publishing/><active/></client>\n<meta><video><width>1920</width><height>1080</height>"
        "<frame_rate>30</frame_rate><codec>H264</codec><profile>High</profile><compat>0</compat>"
        "<level>4.1</level></video><audio><codec>AAC</codec><profile>LC</profile><channels>2"
        "</channels><sample_rate>48000</sample_rate></audio></meta>\n<nclients>" +
        std::to_string(players + 1) + "</nclients>\n<publishing/>\n<active/>\n</stream>\n";
  }
  // The application's total equals the per-stream counts summed, since the players over all
  // streams add up to exactly viewers.
  xml += "<nclients>" + std::to_string(viewers + streams) +
         "</nclients>\n</live>\n</application>\n</server>\n</rtmp>\n";
  return xml;
}

// Answers every GET with the page, one connection at a time, until the process ends.
void serve(asio::ip::tcp::acceptor& acceptor, const std::string& page) {
  // Built once for the fixed page; Content-Length tells the client where the body ends, and the
  // socket closes when it goes out of scope at the end of each iteration.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(acceptor.get_executor());
    // A failed accept ends the loop; no other error does.
    acceptor.accept(socket, ec);
    if (ec) return;
    asio::streambuf request;
    // Only the end of the request headers is awaited and the request itself is ignored; a read
    // error drops that connection, and a write error is not checked.
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) continue;
    // Head and page go out in one gathered write without copying them into one string.
    asio::write(socket, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(page)},
                ec);
  }
}

// Takes the values by copy so sorting leaves the caller's vector as it was; the index truncates,
// so 20 values at p 0.5 pick index 9, and p 1.0 picks the maximum.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "measure";
  asio::io_context io;
  // Without a port argument, serve falls through to the usage message.
  if (mode == "serve" && argc > 2) {
    const int streams = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int viewers = argc > 4 ? std::atoi(argv[4]) : 10000;
    asio::ip::tcp::acceptor acceptor(
        io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[2]))});
    std::printf("serving %d streams, %d viewers\n", streams, viewers);
    // Flushed so a script reading this output sees the line before serve blocks for the rest of
    // the process.
    std::fflush(stdout);
    serve(acceptor, busy_page(streams, viewers));
    return 0;
  }
  if (mode != "measure") {
    std::fprintf(stderr, "usage: %s measure [streams] [viewers] [rounds] | serve <port> ...\n",
                 argv[0]);
    return 2;
  }
  const int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int viewers = argc > 3 ? std::atoi(argv[3]) : 10000;
  // At least one round, so the vectors read below are never empty when every poll succeeds.
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  const std::string page = busy_page(streams, viewers);
  // Port 0 lets the system choose a free port, read back for the URL; the acceptor is listening
  // before the server thread starts, so an early fetch waits in the backlog.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/stat";
  std::thread server([&] { serve(acceptor, page); });
  // Detached, so returning from main ends the process and with it the server.
  server.detach();

  FetchLimits limits;
  limits.timeout = std::chrono::milliseconds(10000);
  std::vector<double> poll_ms, parse_ms, reconcile_ms;
  StreamRegistry registry(StreamRegistry::Limits{});
  // Each round advances the clock by 5 s, so every reconcile sees a later poll time than the one
  // before.
  double now = wall_seconds();
  for (int i = 0; i < rounds; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    // The same server key is used for poll and reconcile in every round, so the first reconcile
    // inserts every stream and later ones update the same entries; that is why the first reconcile
    // time is printed on its own.
    const PollResult result = MediaPoller::poll_once("10.0.0.5:1935", url, limits);
    poll_ms.push_back(ms_since(begun));
    if (!result.ok) {
      std::fprintf(stderr, "poll failed: %s\n", result.error.c_str());
      return 1;
    }
    // The poller reports parse time in seconds; kept in milliseconds like the other figures.
    parse_ms.push_back(result.parse_seconds * 1000);
    const auto merge = std::chrono::steady_clock::now();
    registry.reconcile("10.0.0.5:1935", result.stats, now, now + 0.001);
    reconcile_ms.push_back(ms_since(merge));
    now += 5;
  }
  std::printf("page %zu bytes, %d streams, %d viewers, %d rounds\n", page.size(), streams, viewers,
              rounds);
  std::printf("fetch+parse ms: p50 %.2f max %.2f\n", percentile(poll_ms, 0.5),
              percentile(poll_ms, 1.0));
  std::printf("parse ms: p50 %.2f; reconcile ms: p50 %.2f (first %.2f)\n",
              percentile(parse_ms, 0.5), percentile(reconcile_ms, 0.5), reconcile_ms.front());
  std::printf("registry: %zu streams, %zu live, %zu viewers\n", registry.size(),
              registry.live_count(), registry.viewer_total());
  std::printf(
      "RESULT|media_poll|one poll (fetch and parse), %d streams %d viewers, p50|%.2f|-|-|-|ms\n",
      streams, viewers, percentile(poll_ms, 0.5));
  std::printf("RESULT|media_poll|parse alone, p50|%.2f|-|-|-|ms\n", percentile(parse_ms, 0.5));
  std::printf("RESULT|media_poll|reconcile on the web thread, p50|%.2f|-|-|-|ms\n",
              percentile(reconcile_ms, 0.5));
  return 0;
}
