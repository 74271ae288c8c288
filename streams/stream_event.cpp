// Callback names, their meaning, and the host of a tcUrl.
#include "streams/stream_event.h"

#include <array>
#include <utility>

namespace veltrane {

std::string_view route_name(StreamRoute route) {
  switch (route) {
    case StreamRoute::play:
      return "play";
    case StreamRoute::done:
      return "done";
    case StreamRoute::stop:
      return "stop";
    case StreamRoute::notice:
      return "notice";
  }
  // Reached only by a value outside the enumerators.
  return "notice";
}

std::string_view kind_name(StreamEventKind kind) {
  switch (kind) {
    case StreamEventKind::publish:
      return "publish";
    case StreamEventKind::play:
      return "play";
    case StreamEventKind::publish_done:
      return "publish_done";
    case StreamEventKind::play_done:
      return "play_done";
    case StreamEventKind::done:
      return "done";
    case StreamEventKind::other:
      return "other";
  }
  return "other";
}

StreamEventKind classify_stream_event(StreamRoute route, std::string_view call) {
  static constexpr std::array<std::pair<std::string_view, StreamEventKind>, 5> kCalls = {{
      {"publish", StreamEventKind::publish},
      {"play", StreamEventKind::play},
      {"publish_done", StreamEventKind::publish_done},
      {"play_done", StreamEventKind::play_done},
      {"done", StreamEventKind::done},
  }};
  // A non-empty call decides alone, whatever the route. Matching is exact and case-sensitive, so
  // "Publish" and "update_play" give other.
  if (!call.empty()) {
    for (const auto& [text, kind] : kCalls) {
      if (call == text) return kind;
    }
    return StreamEventKind::other;
  }
  // No call field: the endpoint's usual meaning (how the media server is configured by default).
  switch (route) {
    case StreamRoute::play:
      return StreamEventKind::play;
    case StreamRoute::done:
      return StreamEventKind::play_done;
    case StreamRoute::stop:
      return StreamEventKind::publish_done;
    case StreamRoute::notice:
      return StreamEventKind::other;
  }
  return StreamEventKind::other;
}

bool call_fits_route(StreamRoute route, std::string_view call) {
  if (call.empty()) return true;
  // A call of "publish" posted to the play route classifies as publish, and play is not notice, so
  // it is refused. A call that classifies as other fits every route.
  switch (classify_stream_event(route, call)) {
    case StreamEventKind::publish:
      return route == StreamRoute::notice;
    case StreamEventKind::play:
      return route == StreamRoute::play;
    case StreamEventKind::publish_done:
      return route == StreamRoute::stop;
    case StreamEventKind::play_done:
    case StreamEventKind::done:
      return route == StreamRoute::done;
    case StreamEventKind::other:
      return true;
  }
  return true;
}

std::string_view tcurl_host(std::string_view tcurl) {
  constexpr std::string_view kScheme = "://";
  const std::size_t scheme = tcurl.find(kScheme);
  // A scheme at position 0, as in "://host", is not a URL.
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = tcurl.substr(scheme + kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  // user:password@host keeps only the host.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  return rest;
}

std::string_view relay_origin(std::string_view flashver, std::string_view addr) {
  const std::size_t slash = addr.find('/');
  // Either sign marks a relay. A '/' in the address counts even without the relay flash version,
  // and the relay flash version with no '/' returns the whole address. "media-1:1935/live/cam"
  // gives "media-1:1935".
  if (flashver != kRelayPublisherFlashver && slash == std::string_view::npos) return {};
  return slash == std::string_view::npos ? addr : addr.substr(0, slash);
}

}  // namespace veltrane
