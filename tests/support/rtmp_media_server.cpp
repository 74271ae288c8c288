// RtmpMediaServer: nginx's configuration, start and stop; the ffmpeg command lines.
#include "tests/support/rtmp_media_server.h"

#include <csignal>
#include <fstream>

namespace testing_support {

namespace {
// Each generated configuration loads the RTMP module from this path.
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}

// A nonzero rtmp_port is used as given: nginx is started once, with no wait and no retry. With 0,
// free ports are tried until nginx does not report the port as taken.
RtmpMediaServer::RtmpMediaServer(int rtmp_port, int http_port, Options options)
    : port_(rtmp_port), stats_port_(options.stats_port) {
  if (rtmp_port != 0) {
    start(http_port, options);
    return;
  }
  start_on_free_ports([&] {
    port_ = free_port();
    start(http_port, options);
    // Listening means a TCP connection to the port succeeds within 20 s.
    if (wait_listening()) return Started::yes;
    if (error_log().find("Address already in use") == std::string::npos) return Started::no;
    // The failed nginx is killed and reaped before the next attempt replaces process_.
    kill();
    return Started::port_taken;
  });
}

void RtmpMediaServer::start(int http_port, const Options& options) {
  const int rtmp_port = port_;
  // Without this, an earlier attempt's "Address already in use" line would make the next attempt
  // look like it also lost its port.
  std::filesystem::remove(dir_.path() / "error.log");  // a failed attempt's
  const std::string hooks = "http://127.0.0.1:" + std::to_string(http_port) + "/api/rtmp/";
  const auto dir = dir_.path().string();
  std::ofstream conf(dir_.path() / "nginx.conf");
  // With daemon and master_process off, nginx stays the child process itself, so signals and its
  // exit reach ChildProcess directly.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "load_module " << kRtmpModule << ";\n"
       << "error_log " << dir << "/error.log info;\npid " << dir << "/nginx.pid;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp {\n  server {\n    listen 127.0.0.1:" << rtmp_port << ";\n"
       << "    application live {\n      live on;\n"
       << "      on_publish " << hooks << "notice;\n"
       << "      on_play " << hooks << "play;\n"
       << "      on_play_done " << hooks << "done;\n"
       << "      on_publish_done " << hooks << "stop;\n";
  // Periodic updates go to the same notice hook as on_publish.
  if (options.update_seconds > 0) {
    conf << "      on_update " << hooks << "notice;\n"
         << "      notify_update_timeout " << options.update_seconds << "s;\n";
  }
  // The live application pulls its streams from another RTMP server on the loopback address, at
  // port pull_from.
  if (options.pull_from > 0)
    conf << "      pull rtmp://127.0.0.1:" << options.pull_from << "/live;\n";
  conf << "    }\n  }\n}\n";
  if (options.stats_port > 0) {
    conf << "http {\n  access_log off;\n";
    // The HTTP temporary paths point into the test folder instead of nginx's default locations.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << options.stats_port << ";\n"
         << "    location /stat { rtmp_stat all; }\n"
         << "    location /control { rtmp_control all; }\n  }\n}\n";
  }
  conf.close();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c",
                               dir + "/nginx.conf"},
      dir_.path());
}

void RtmpMediaServer::kill() {
  process_->send_signal(SIGKILL);
  process_->wait_exit(10s);
}

std::string RtmpMediaServer::stats() const {
  // Without a stats port, no request is made and the result is empty.
  if (stats_port_ == 0) return {};
  return body_of(
      raw_exchange(stats_port_, "GET /stat HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s).response);
}

RtmpMediaServer::~RtmpMediaServer() {
  // SIGTERM lets nginx shut down, and the wait gives it up to 10 s to exit.
  process_->send_signal(SIGTERM);
  process_->wait_exit(10s);
}

bool RtmpMediaServer::wait_listening() const {
  // Each check is a new TcpClient connection attempt, retried until one connects or 20 s pass.
  return wait_until([&] { return TcpClient(port_).connected(); }, 20s);
}

std::string RtmpMediaServer::url(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::string RtmpMediaServer::error_log() const {
  std::ifstream in(dir_.path() / "error.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// -re paces the generated input at real time, so publishing lasts about the given seconds. -g 25
// at 25 frames per second puts a keyframe every second.
std::vector<std::string> ffmpeg_publish_command(const std::string& url, int seconds) {
  return {"/usr/bin/ffmpeg",
          "-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=320x240:rate=25",
          "-t",
          std::to_string(seconds),
          "-c:v",
          "libx264",
          "-tune",
          "zerolatency",
          "-g",
          "25",
          "-f",
          "flv",
          url};
}

std::vector<std::string> ffmpeg_play_command(const std::string& url, int seconds) {
  // -rw_timeout is in microseconds, so 10000000 lets a stalled read wait 10 s.
  return {"/usr/bin/ffmpeg",       "-nostdin", "-hide_banner", "-loglevel", "error",
          "-rw_timeout",           "10000000", "-i",           url,         "-t",
          std::to_string(seconds), "-f",       "null",         "-"};
}

std::vector<std::string> ffmpeg_publish_until_ended_command(const std::string& url) {
  // The stream is capped at 120 s.
  return ffmpeg_publish_command(url, 120);  // the bound if the test never ends it
}

bool end_publisher(ChildProcess& publisher) {
  // SIGINT lets ffmpeg end the stream normally. A wait result of -1 counts as not having exited
  // within 30 s.
  publisher.send_signal(SIGINT);
  return publisher.wait_exit(30s) != -1;
}

}  // namespace testing_support
