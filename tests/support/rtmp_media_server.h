// A real media server for tests: Debian's nginx with its RTMP module in the foreground, one
// process, posting its stream callbacks to this system's /api/rtmp/ endpoints; and ffmpeg as a
// publisher and a player.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

class RtmpMediaServer {
 public:
  struct Options {
    int stats_port = 0;      // with a port: an HTTP server there with /stat and /control
    int update_seconds = 0;  // with a period: update callbacks (to notice) that often
    int pull_from = 0;       // an edge: pulls streams from the origin on 127.0.0.1 at that port
  };
  // Listens on 127.0.0.1:rtmp_port with the application "live"; the callbacks go to the system
  // on http_port: publish -> notice, play -> play, play done -> done, publish done -> stop.
  // rtmp_port 0: a free port, and new ones while another process took it before nginx bound it
  // (it listens once constructed then).
  RtmpMediaServer(int rtmp_port, int http_port, Options options);
  RtmpMediaServer(int rtmp_port, int http_port)
      : RtmpMediaServer(rtmp_port, http_port, Options{}) {}
  ~RtmpMediaServer();
  bool wait_listening() const;
  // Ends nginx at once (SIGKILL), as a crash would.
  void kill();
  int port() const { return port_; }
  int stats_port() const { return stats_port_; }
  // "127.0.0.1:<port>", the server's name in the hub.
  std::string id() const { return "127.0.0.1:" + std::to_string(port_); }
  // Its statistics page (rtmp_stat all), fetched now; empty when it does not answer.
  std::string stats() const;
  std::string url(const std::string& stream) const;
  std::string error_log() const;

 private:
  int port_;
  int stats_port_ = 0;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;

  void start(int http_port, const Options& options);
};

// ffmpeg publishing a test pattern to url for the given seconds (in real time).
std::vector<std::string> ffmpeg_publish_command(const std::string& url, int seconds);
// ffmpeg playing url for the given seconds of media, giving up after 10 s without data.
std::vector<std::string> ffmpeg_play_command(const std::string& url, int seconds);

// A publisher that the test ends itself, once its players are done: a stream of fixed length
// could end before a player on a loaded machine has its second of media.
std::vector<std::string> ffmpeg_publish_until_ended_command(const std::string& url);
// Ends such a publisher as an operator would (SIGINT: ffmpeg closes its stream cleanly, and the
// media server posts publish_done); true once it has exited.
bool end_publisher(ChildProcess& publisher);

}  // namespace testing_support
