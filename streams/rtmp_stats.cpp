// The statistics page's XML, walked with pugixml: rtmp/server/application/live/stream/client.
#include "streams/rtmp_stats.h"

#include <charconv>

#ifndef VELTRANE_NO_PUGIXML
#include <pugixml.hpp>
#endif

namespace veltrane {

#ifdef VELTRANE_NO_PUGIXML
// Without pugixml every call fails the same way, whatever the text.
RtmpStats parse_rtmp_stats(std::string_view) {
  RtmpStats out;
  out.error = "this build cannot read statistics pages (no XML parser)";
  return out;
}
#else
namespace {

std::uint64_t unsigned_of(const pugi::xml_node& node, const char* child) {
  const std::string_view text = node.child_value(child);
  std::uint64_t value = 0;
  // A missing child gives empty text, so parsing fails and value stays 0. The same happens for
  // negative or non-numeric text. Leading digits are taken, so "123abc" gives 123.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double milliseconds_as_seconds(const pugi::xml_node& node) {
  const std::string_view text = node.child_value("time");
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // The page gives milliseconds: "1500" becomes 1.5 seconds.
  return static_cast<double>(value) / 1000.0;
}

void read_stream(const pugi::xml_node& node, std::string_view app, RtmpStats& out) {
  // The entry is added before any field is read, so every <stream> element yields one entry even
  // when its fields are missing.
  StatStream& s = out.streams.emplace_back();
  s.app = app;
  s.name = node.child_value("name");
  s.seconds = milliseconds_as_seconds(node);
  s.bw_in = unsigned_of(node, "bw_in");
  s.bw_out = unsigned_of(node, "bw_out");
  s.bytes_in = unsigned_of(node, "bytes_in");
  s.bytes_out = unsigned_of(node, "bytes_out");
  // A missing meta, video or audio gives a null pugixml node, whose values are empty. Codecs stay
  // empty and width, height and frame rate stay 0.
  const pugi::xml_node meta = node.child("meta");
  const pugi::xml_node video = meta.child("video");
  s.video_codec = video.child_value("codec");
  s.width = static_cast<int>(unsigned_of(video, "width"));
  s.height = static_cast<int>(unsigned_of(video, "height"));
  s.frame_rate = video.child("frame_rate").text().as_double();
  s.audio_codec = meta.child("audio").child_value("codec");
  for (const pugi::xml_node client : node.children("client")) {
    StatClient& c = s.clients.emplace_back();
    c.id = client.child_value("id");
    c.address = client.child_value("address");
    c.flashver = client.child_value("flashver");
    c.seconds = milliseconds_as_seconds(client);
    // Publishing means a <publishing> child exists, whatever its content.
    c.publishing = static_cast<bool>(client.child("publishing"));
  }
  out.clients += s.clients.size();
}

}  // namespace

RtmpStats parse_rtmp_stats(std::string_view xml) {
  RtmpStats out;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    // ok stays false, so the caller can report error.
    out.error = std::string("statistics are not XML: ") + parsed.description();
    return out;
  }
  // The document element must be <rtmp>.
  const pugi::xml_node root = doc.child("rtmp");
  if (!root) {
    out.error = "statistics have no <rtmp> element";
    return out;
  }
  out.bw_in = unsigned_of(root, "bw_in");
  out.bw_out = unsigned_of(root, "bw_out");
  out.bytes_in = unsigned_of(root, "bytes_in");
  out.bytes_out = unsigned_of(root, "bytes_out");
  for (const pugi::xml_node server : root.children("server")) {
    for (const pugi::xml_node application : server.children("application")) {
      const char* app = application.child_value("name");
      // Only streams under each application's <live> element are read. app points into doc, but
      // StatStream::app copies it, so nothing refers to doc after return.
      for (const pugi::xml_node stream : application.child("live").children("stream")) {
        read_stream(stream, app, out);
      }
    }
  }
  // Set only after the whole walk.
  out.ok = true;
  return out;
}
#endif

}  // namespace veltrane
