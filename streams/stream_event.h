// One stream event as a media server reports it, and what it means. The media server posts a
// form to one of four endpoints; its "call" field names the callback (publish, play,
// publish_done, play_done, done, update_publish, update_play), and the endpoint that received it
// stands in when a poster sends no call. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

// The endpoint that received the event: /api/rtmp/play, done, stop, notice.
enum class StreamRoute : std::uint8_t { play, done, stop, notice };
inline constexpr int kStreamRouteCount = 4;
std::string_view route_name(StreamRoute route);

// What the event means for the stream.
enum class StreamEventKind : std::uint8_t {
  publish,       // a publisher starts (call=publish)
  play,          // a player starts (call=play)
  publish_done,  // the publisher left (call=publish_done)
  play_done,     // a player left (call=play_done)
  done,          // someone left: the publisher or a player, told by the client id (call=done)
  other,         // anything else (call=update_publish, update_play, ...): history only
};
inline constexpr int kStreamEventKindCount = 6;
std::string_view kind_name(StreamEventKind kind);

// The meaning of an event received on route with this call field (empty when absent).
StreamEventKind classify_stream_event(StreamRoute route, std::string_view call);

// Whether an event with this call field may arrive on route. A lifecycle callback is taken only
// on the endpoint it is posted to (publish on notice, play on play, play_done and done on done,
// publish_done on stop), so a forged call on another endpoint cannot start or end a stream; an
// empty call (the endpoint's own meaning) and the history-only calls fit everywhere.
bool call_fits_route(StreamRoute route, std::string_view call);

// The host of an rtmp:// URL ("rtmp://media-1:1935/live" gives "media-1:1935"); empty when the
// text is not such a URL.
std::string_view tcurl_host(std::string_view tcurl);

// The fields the registry keeps from one accepted event.
struct StreamEventFields {
  StreamRoute route = StreamRoute::notice;
  std::string_view call;       // the callback's name as posted
  std::string_view name;       // the stream name
  std::string_view client_id;  // the media server's id of the RTMP connection
  std::string_view tcurl;      // rtmp://<host>/<app> as the RTMP client connected
  std::string_view app;        // the application
  std::string_view addr;       // the RTMP client's address (encoder or player)
  std::string_view caller;     // the address the callback came from: the media server
  std::string_view flashver;   // what the RTMP client said it is (tells relays apart)
  double elapsed = -1;         // update callbacks: seconds the client has been on; -1 unknown
  std::int64_t key_id = 0;     // the stream key an admitted publish used, 0 for none
};

// The flash version nginx's relay gives the pulling side of a relay on the edge ("publishing"
// there), and the one its pull sends to the origin (a "player" there).
inline constexpr std::string_view kRelayPublisherFlashver = "ngx-local-relay";
inline constexpr std::string_view kRelayPlayerFlashver = "LNX.11,1,102,55";

// For a relay's publisher ("<host:port>/<app>/<name>" as its address, or the relay flash
// version): the origin's host:port it pulls from; empty for an ordinary publisher.
std::string_view relay_origin(std::string_view flashver, std::string_view addr);

}  // namespace veltrane
