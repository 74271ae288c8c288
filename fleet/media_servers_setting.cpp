// The media_servers setting's words.
#include "fleet/media_servers_setting.h"

#include "fleet/http_fetch.h"
#include "streams/stream_event.h"

namespace veltrane {

namespace {

// Only spaces and tabs are removed, and only from the ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Rejects blanks, control bytes, DEL, the quotation mark and the backslash, so a value cannot
// split a word or break a quoted message.
bool printable(std::string_view text) {
  for (const unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

DeclaredMediaServers parse_media_servers(std::string_view text) {
  DeclaredMediaServers out;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    std::string_view entry = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Empty entries, as from ";;" or a trailing ';', are skipped.
    if (entry.empty()) continue;
    DeclaredMediaServer server;
    while (!entry.empty()) {
      const std::size_t blank = entry.find_first_of(" \t");
      const std::string_view word = entry.substr(0, blank);
      entry = blank == std::string_view::npos ? std::string_view() : trim(entry.substr(blank));
      const std::size_t equals = word.find('=');
      const std::string_view key = word.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
      // A word without '=' or with an empty value is refused. A key given twice in one entry keeps
      // its later value.
      if (value.empty() || !printable(value)) {
        out.problem = "\"" + std::string(word) + "\" is not key=value";
        return out;
      }
      if (key == "name") {
        server.name = value;
      } else if (key == "rtmp") {
        // A value containing "://" goes through tcurl_host. Any other value is taken as it stands.
        server.id = value.find("://") == std::string_view::npos ? value : tcurl_host(value);
      } else if (key == "stats" || key == "control") {
        if (!parse_http_url(value)) {
          out.problem = std::string(key) + " must be an http:// address: " + std::string(value);
          return out;
        }
        (key == "stats" ? server.stats_url : server.control_url) = value;
      } else {
        out.problem = "unknown key \"" + std::string(key) + "\"";
        return out;
      }
    }
    // An entry without rtmp=, or whose id has no ':', is refused.
    if (server.id.empty() || server.id.find(':') == std::string::npos) {
      out.problem = "each server needs rtmp=<host:port>";
      return out;
    }
    // Each id is compared with every server accepted before it.
    for (const DeclaredMediaServer& other : out.servers) {
      if (other.id == server.id) {
        out.problem = "server " + server.id + " is declared twice";
        return out;
      }
    }
    out.servers.push_back(std::move(server));
  }
  return out;
}

}  // namespace veltrane
