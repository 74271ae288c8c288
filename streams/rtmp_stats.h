// The statistics page of a media server (nginx's RTMP module, `rtmp_stat all`) read into plain
// values: its totals, and per stream its clients (address, time on, publishing or playing, the
// client's flash version, which tells a relay apart), bandwidth and media (codecs, size, frame
// rate). The XML is parsed by pugixml; the caller bounds the text's size before it gets here.
//
// Pure. Runs on the media poller's thread; the result goes to the web thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

struct StatClient {
  std::string id;  // the media server's connection number
  std::string
      address;  // the client's address; for a relay pulling a stream, <host:port>/<app>/<name>
  std::string flashver;  // what the client said it is ("ngx-local-relay" for the pulling side)
  double seconds = 0;    // time since it connected
  bool publishing = false;
};

struct StatStream {
  std::string app;
  std::string name;
  double seconds = 0;                   // time since the stream appeared
  std::uint64_t bw_in = 0, bw_out = 0;  // bits per second
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::string video_codec, audio_codec;
  int width = 0, height = 0;
  double frame_rate = 0;
  std::vector<StatClient> clients;
};

struct RtmpStats {
  bool ok = false;
  std::string error;  // why not ok
  std::uint64_t bw_in = 0, bw_out = 0, bytes_in = 0, bytes_out = 0;
  std::vector<StatStream> streams;
  std::size_t clients = 0;  // over all streams
};

// Reads the page's text. Not ok for text that is not XML or has no <rtmp> root.
RtmpStats parse_rtmp_stats(std::string_view xml);

}  // namespace veltrane
