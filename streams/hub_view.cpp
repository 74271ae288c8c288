// HubView: the view's text, its checks, and the table of the other hubs' newest views.
#include "streams/hub_view.h"

#include <algorithm>
#include <utility>

namespace veltrane {

// Checked byte by byte, so any non-ASCII byte fails. default_hub_id reuses this on one-character
// views to decide which host characters to replace.
bool valid_hub_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxHubIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string default_hub_id(std::string_view host_name, std::uint16_t http_port,
                           std::uint16_t mqtt_port) {
  const std::string ports = "-" + std::to_string(http_port) + "-" + std::to_string(mqtt_port);
  // The host is cut first, so the whole id stays within kMaxHubIdLength. Ports 8080 and 1883 give
  // "-8080-1883" (10 bytes), leaving 30 for the host. The longest suffix, "-65535-65535", is 12
  // bytes, so the subtraction cannot wrap.
  std::string host(host_name.substr(0, kMaxHubIdLength - ports.size()));
  for (char& c : host) {
    // Each byte outside the id alphabet becomes '-', so "edge.local" turns into "edge-local". A
    // multi-byte character becomes several dashes.
    if (!valid_hub_id(std::string_view(&c, 1))) c = '-';
  }
  // An empty host name still yields a valid id, such as "hub-8080-1883".
  if (host.empty()) host = "hub";
  return host + ports;
}

std::string hub_view_topic(std::string_view hub_id) {
  return std::string(kHubViewTopicRoot) + "/" + std::string(hub_id);
}

std::string hub_view_filter() {
  // '+' matches exactly one topic level, so topics with deeper levels under the root are not
  // received.
  return std::string(kHubViewTopicRoot) + "/+";
}

namespace {

// Recursive descent over one JSON value; the depth bound keeps the recursion shallow.
class JsonCheck {
 public:
  // text_ is only a view, so the caller's text must outlive the checker.
  JsonCheck(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // The first non-space character must be '{', so a valid array or scalar is refused. After the
  // object only whitespace may follow, so "{} x" fails.
  bool object_alone() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '{') return false;
    if (!value(0)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  // Only the four JSON whitespace characters are skipped.
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // substr clamps at the end, so a cut-off "tru" compares unequal and fails. Text glued after a
  // literal, as in "truex", fails later where a ',' or closing bracket is expected.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Entered on the opening quote; on success at_ rests just past the closing quote. Bytes of 0x80
  // and above pass unchecked. A text that ends before the closing quote reaches the final false.
  bool string() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_ >= text_.size() || !hex(text_[at_++])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !digit(text_[at_])) return false;
    // A leading 0 takes no more digits, so "01" parses only "0" and the caller then fails on '1'.
    // A fraction or exponent needs at least one digit, so "1." and "1e" are refused.
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (at_ >= text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ >= text_.size() || !digit(text_[at_])) return false;
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    return at_ > start;
  }

  // depth: the containers around this value.
  bool value(std::size_t depth) {
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || digit(c)) return number();
    if (c != '{' && c != '[') return false;
    // Checked before the bracket is consumed. The top object is at depth 0 and counts as level 1,
    // so with max_depth 8, a ninth nested container fails.
    if (depth + 1 > max_depth_) return false;
    ++at_;
    const char close = c == '{' ? '}' : ']';
    // Empty containers close at once. After a ',' a value is required, so "[1,]" and "{\"a\":1,}"
    // fail.
    if (take(close)) return true;
    for (;;) {
      if (c == '{') {
        skip_space();
        // Object members need a string key and ':'; duplicate keys are accepted.
        if (!string() || !take(':')) return false;
      }
      if (!value(depth + 1)) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  // at_ only moves forward; each method leaves it just after what it consumed.
  std::size_t at_ = 0;
};

// The entry with "hub":"<id>" as its last member (the id has no character to escape).
std::string marked(std::string_view json, std::string_view hub) {
  // json has passed valid_json_object, so the last '}' is the object's own closing brace. Anything
  // after it can only be whitespace, which is dropped.
  const auto close = json.find_last_of('}');
  std::string out(json.substr(0, close));
  // No members when the last non-space byte left is the opening brace. "{ }" keeps "{ ", whose
  // last non-space byte is the '{', so no comma is added; "{\"a\":1}" keeps "{\"a\":1" and gets
  // ",\"hub\":...".
  const bool empty = out.find_last_not_of(" \t\r\n") == out.find('{');
  out += empty ? "\"hub\":\"" : ",\"hub\":\"";
  out += hub;
  out += "\"}";
  return out;
}

}  // namespace

bool valid_json_object(std::string_view text, std::size_t max_depth) {
  return JsonCheck(text, max_depth).object_alone();
}

HubViewWriter::HubViewWriter(std::string_view hub_id, std::size_t max_bytes)
    : max_bytes_(max_bytes) {
  // kHubViewMagic already ends in a space, so this is the header line. It is not counted against
  // max_bytes.
  text_ = std::string(kHubViewMagic) + std::string(hub_id) + "\n";
}

bool HubViewWriter::add(char kind, std::string_view json) {
  if (cut_) return false;
  // Room is kept for the line that says the view was cut.
  if (text_.size() + json.size() + 3 + 2 > max_bytes_) {
    cut_ = true;
    return false;
  }
  text_ += kind;
  text_ += ' ';
  text_ += json;
  text_ += '\n';
  return true;
}

bool HubViewWriter::add_server(std::string_view json) {
  if (!add('S', json)) return false;
  // Counted only when the entry was written.
  ++servers_;
  return true;
}

bool HubViewWriter::add_stream(std::string_view json, bool live) {
  if (!add(live ? 'L' : 'O', json)) return false;
  ++streams_;
  return true;
}

std::string HubViewWriter::finish() {
  // The marker always fits, because add reserved its two bytes.
  if (cut_) text_ += "T\n";
  return std::move(text_);
}

std::optional<HubView> decode_hub_view(std::string_view topic, std::string_view payload,
                                       const HubViewLimits& limits, std::string& refusal) {
  const std::string root = std::string(kHubViewTopicRoot) + "/";
  // '/' is not an id character, so topics with deeper levels under the root are refused here.
  if (topic.substr(0, root.size()) != root || !valid_hub_id(topic.substr(root.size()))) {
    refusal = "the topic names no hub id";
    return std::nullopt;
  }
  const std::string_view hub = topic.substr(root.size());
  // The size is checked before any scanning.
  if (payload.size() > limits.max_bytes) {
    refusal = "larger than " + std::to_string(limits.max_bytes) + " bytes";
    return std::nullopt;
  }
  const auto first_end = payload.find('\n');
  // The header must name the topic's hub, so one hub cannot publish a view under another hub's
  // topic.
  if (first_end == std::string_view::npos ||
      payload.substr(0, first_end) != std::string(kHubViewMagic) + std::string(hub)) {
    refusal = "its first line is not the view of the hub its topic names";
    return std::nullopt;
  }
  HubView view;
  view.hub = std::string(hub);
  view.bytes = payload.size();
  std::size_t at = first_end + 1;
  std::size_t line_number = 1;
  while (at < payload.size()) {
    auto end = payload.find('\n', at);
    // A last line without a newline ends at the payload's end. A trailing newline leaves at equal
    // to the size, so no empty line is read. An empty line in the middle has kind '\0' and is
    // refused.
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view line = payload.substr(at, end - at);
    at = end + 1;
    ++line_number;
    // The 'T' line must come last; any line after it, even an empty one, refuses the view.
    if (view.truncated) {
      refusal = "line " + std::to_string(line_number) + " follows the end";
      return std::nullopt;
    }
    if (line == "T") {
      view.truncated = true;
      continue;
    }
    const char kind = line.empty() ? '\0' : line[0];
    // "S " gives empty json, which is not an object. "S" alone fails the size check below.
    const std::string_view json = line.size() > 2 ? line.substr(2) : std::string_view();
    if ((kind != 'S' && kind != 'L' && kind != 'O') || line.size() < 2 || line[1] != ' ' ||
        !valid_json_object(json, HubViewLimits::kMaxEntryDepth)) {
      refusal = "line " + std::to_string(line_number) + " is not an entry";
      return std::nullopt;
    }
    if (kind == 'S') {
      // Counted before pushing. With max_servers 1000, the 1001st S line refuses the whole view.
      if (view.servers.size() >= limits.max_servers) {
        refusal = "more than " + std::to_string(limits.max_servers) + " media servers";
        return std::nullopt;
      }
      view.servers.push_back(marked(json, hub));
    } else {
      if (view.streams.size() >= limits.max_streams) {
        refusal = "more than " + std::to_string(limits.max_streams) + " streams";
        return std::nullopt;
      }
      view.streams.push_back({marked(json, hub), kind == 'L'});
    }
  }
  // refusal is left untouched on success.
  return view;
}

bool HubViewTable::take(HubView view, double now, std::string& refusal) {
  if (view.hub == own_id_) {
    refusal = "it carries this hub's own id";
    return false;
  }
  auto found = peers_.find(view.hub);
  if (found == peers_.end()) {
    // The bound applies only to new hubs. With 64 peers, a view from a known hub still replaces
    // its old one, while an unknown hub is refused.
    if (peers_.size() >= limits_.max_hubs) {
      refusal = "more than " + std::to_string(limits_.max_hubs) + " other hubs";
      return false;
    }
    found = peers_.emplace(view.hub, Peer{}).first;
  }
  found->second.view = std::move(view);
  found->second.received = now;
  ++found->second.views;
  return true;
}

std::vector<std::string> HubViewTable::expire(double now) {
  std::vector<std::string> gone;
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Strictly greater: received 100 with an expiry of 30 is kept at now 130 and gone at 130.5.
    // erase returns the next iterator, so the loop stays valid.
    if (now - it->second.received > expiry_seconds_) {
      gone.push_back(it->first);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace veltrane
