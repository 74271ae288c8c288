// The media servers the operator declares in the setting media_servers: entries separated by
// ";", each a list of key=value words:
//   name=origin-a rtmp=rtmp://10.0.0.5:1935 stats=http://10.0.0.5:8080/stat
//   control=http://10.0.0.5:8080/control
// rtmp (required) names the server by the host:port of its RTMP address, as publishers write it
// in their tcUrl; stats is its statistics page (rtmp_stat all), control its control location
// (rtmp_control all); both optional. Pure; read on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

struct DeclaredMediaServer {
  std::string id;  // host:port
  std::string name;
  std::string stats_url;
  std::string control_url;
};

struct DeclaredMediaServers {
  std::vector<DeclaredMediaServer> servers;
  std::string problem;  // empty when the whole text was read
};

DeclaredMediaServers parse_media_servers(std::string_view text);

}  // namespace veltrane
