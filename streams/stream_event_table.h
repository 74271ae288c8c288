// The stream-event table: one row per event endpoint a media server posts to, with its path, its
// MQTT topic prefix, the form fields it requires (each with the 400 text its absence gets) and
// the payload it publishes. The route table (api/route_table.cpp) makes one route of each row,
// StreamEvents (api/stream_events.cpp) handles them all by their rows, and the broker reserves
// kStreamEventTopicRoot for the hub's own publisher.
//
// Every form field has one limit, kept here with its reason. Constant; pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "streams/stream_event.h"

namespace veltrane {

// One form field of the callbacks: its name, and the bytes read for it with the terminating NUL
// (the longest value accepted is one less; a longer one counts as missing).
struct StreamEventField {
  std::string_view name;
  std::size_t capacity;
  std::string_view reason;
};

// The fields, each with its one limit. Most keep the capacities the callbacks were always read
// with, since media servers have been answered by them: a value one byte longer would change an
// answer from 400 to 200 or back.
inline constexpr StreamEventField kEventName{
    "name", 100, "99 characters, as the media servers have always been answered"};
inline constexpr StreamEventField kStopEventName{
    "name", 101, "stop has always taken one character more than the other three; kept so"};
inline constexpr StreamEventField kEventClientId{
    "clientid", 100, "99 characters: the media server's connection id is a number"};
inline constexpr StreamEventField kEventCall{"call", 100,
                                             "99 characters: the callback names are short words"};
inline constexpr StreamEventField kEventTcUrl{
    "tcurl", 255, "254 characters: rtmp://host:port/app of the RTMP client, as always read"};
inline constexpr StreamEventField kEventApp{"app", 100, "as the stream name: a path segment"};
inline constexpr StreamEventField kEventAddr{
    "addr", 255, "a relay's address is <host:port>/<app>/<name>: room for a tcurl's length"};
inline constexpr StreamEventField kEventFlashver{
    "flashver", 100, "the RTMP client's version text, such as LNX.11,1,102,55"};
inline constexpr StreamEventField kEventTime{
    "time", 16, "seconds on air as a decimal number; 15 digits are 30 million years"};
inline constexpr StreamEventField kEventKey{
    "key", 201, "a stream key's text (users/stream_key_db.h) with room to spare"};

// The topic every stream event goes under; only the hub's own publisher may publish there.
inline constexpr std::string_view kStreamEventTopicRoot = "rtmp";
// The admission's decisions, published beside the events.
inline constexpr std::string_view kAdmissionTopicPrefix = "rtmp/admission/";
// The longest topic an event can make: a prefix and the longest name.
inline constexpr std::size_t kStreamEventTopicCapacity = 256;

// The values an event is made of, as read from its form.
struct StreamEventValues {
  std::string_view name;
  std::string_view client_id;
  std::string_view tcurl;
  std::string_view call;
};

enum class EventValue : std::uint8_t { name, client_id, tcurl, call };

// A field the event cannot do without.
struct EventRequirement {
  EventValue value;
  // Needed only when the event carries a tcurl (a play without one is a bare viewer count).
  bool only_with_tcurl = false;
  std::string_view missing;  // the 400 text when it is absent, empty, malformed or too long
};

// What the stream admission decides on an event of this endpoint, when it is on.
enum class EventAdmission : std::uint8_t {
  none,
  play,     // a player starts: let on, or sent to the origin that has the stream
  publish,  // a publisher starts (call=publish): its stream key decides
};

struct StreamEventEndpoint {
  StreamRoute route;
  std::string_view path;          // of its route
  std::string_view topic_prefix;  // the topic is this prefix and the stream name
  const StreamEventField* name_field;
  // Checked in this order; the first that fails is the answer.
  std::array<EventRequirement, 3> requirements;
  std::size_t requirement_count;
  // The JSON text published: fixed pieces and the escaped values, byte for byte as cluster
  // nodes have always parsed it.
  std::string (*payload)(const StreamEventValues& values);
  EventAdmission admission;
};

// The payloads (stream_event_table.cpp).
std::string play_payload(const StreamEventValues& values);
std::string done_payload(const StreamEventValues& values);
std::string stop_payload(const StreamEventValues& values);
std::string notice_payload(const StreamEventValues& values);

// Every event endpoint, in the order of StreamRoute.
inline constexpr std::array<StreamEventEndpoint, kStreamRouteCount> kStreamEventEndpoints = {{
    {StreamRoute::play,
     "/api/rtmp/play",
     "rtmp/play/",
     &kEventName,
     {{{EventValue::name, false, "[name] not allow empty"},
       {EventValue::client_id, true, "[clientid] not allow empty"}}},
     2,
     play_payload,
     EventAdmission::play},
    {StreamRoute::done,
     "/api/rtmp/done",
     "rtmp/done/",
     &kEventName,
     {{{EventValue::name, false, "[name] and [clientid] not allow empty"},
       {EventValue::client_id, false, "[name] and [clientid] not allow empty"}}},
     2,
     done_payload,
     EventAdmission::none},
    {StreamRoute::stop,
     "/api/rtmp/stop",
     "rtmp/stop/",
     &kStopEventName,
     {{{EventValue::name, false, "[name] not allow empty"}}},
     1,
     stop_payload,
     EventAdmission::none},
    {StreamRoute::notice,
     "/api/rtmp/notice",
     "rtmp/notice/",
     &kEventName,
     {{{EventValue::call, false, "[call],[name],[clientid] not allow empty"},
       {EventValue::name, false, "[call],[name],[clientid] not allow empty"},
       {EventValue::client_id, false, "[call],[name],[clientid] not allow empty"}}},
     3,
     notice_payload,
     EventAdmission::publish},
}};

// The row of a route.
constexpr const StreamEventEndpoint& stream_event_endpoint(StreamRoute route) {
  return kStreamEventEndpoints[static_cast<std::size_t>(route)];
}

// What the table promises: a row per route in its order, each topic under the root.
constexpr bool stream_event_rows_are_consistent() {
  for (std::size_t i = 0; i < kStreamEventEndpoints.size(); ++i) {
    const StreamEventEndpoint& e = kStreamEventEndpoints[i];
    if (static_cast<std::size_t>(e.route) != i) return false;
    if (!e.topic_prefix.starts_with(kStreamEventTopicRoot) ||
        e.topic_prefix.size() <= kStreamEventTopicRoot.size() + 1 ||
        e.topic_prefix[kStreamEventTopicRoot.size()] != '/' || !e.topic_prefix.ends_with('/'))
      return false;
    if (e.topic_prefix.size() + e.name_field->capacity > kStreamEventTopicCapacity) return false;
  }
  return kAdmissionTopicPrefix.starts_with(kStreamEventTopicRoot);
}
static_assert(stream_event_rows_are_consistent());

}  // namespace veltrane
