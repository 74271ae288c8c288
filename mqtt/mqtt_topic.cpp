// Topic validation and matching, level by level.
#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

std::string_view next_topic_level(std::string_view& rest, bool& more) {
  const auto slash = rest.find('/');
  more = slash != std::string_view::npos;
  std::string_view level = more ? rest.substr(0, slash) : rest;
  rest = more ? rest.substr(slash + 1) : std::string_view();
  return level;
}

bool valid_topic_filter(std::string_view filter) {
  if (filter.empty()) return false;
  std::string_view rest = filter;
  bool more = true;
  while (more) {
    const std::string_view level = next_topic_level(rest, more);
    if (level.find_first_of("+#") == std::string_view::npos) continue;
    if (level.size() != 1) return false;  // a wildcard shares its level with other characters
    if (level == "#" && more) return false;
  }
  return true;
}

bool valid_topic_name(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos;
}

bool topic_matches_filter(std::string_view topic, std::string_view filter) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  bool topic_more = true;
  bool filter_more = true;
  while (filter_more) {
    const std::string_view filter_level = next_topic_level(filter, filter_more);
    if (filter_level == "#") return true;  // also matches the parent level itself
    if (!topic_more) return false;
    const std::string_view topic_level = next_topic_level(topic, topic_more);
    if (filter_level != "+" && filter_level != topic_level) return false;
  }
  return !topic_more;
}

bool filter_within(std::string_view filter, std::string_view wider) {
  // A wider filter that starts with a wildcard leaves out the topics that start with "$".
  if (!filter.empty() && filter[0] == '$' && !wider.empty() &&
      (wider[0] == '+' || wider[0] == '#')) {
    return false;
  }
  bool filter_more = true;
  bool wider_more = true;
  while (wider_more) {
    const std::string_view wider_level = next_topic_level(wider, wider_more);
    if (wider_level == "#") return true;  // the rest, and the parent level itself
    if (!filter_more) return false;       // the filter's topics end where the wider asks for more
    const std::string_view level = next_topic_level(filter, filter_more);
    if (level == "#") return false;  // any depth, where the wider one is bounded
    if (wider_level != "+" && wider_level != level) return false;  // "+" is within "+" only
  }
  return !filter_more;
}

}  // namespace mqtt

}  // namespace veltrane
