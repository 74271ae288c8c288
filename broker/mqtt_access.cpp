// Topic rights: pattern checks, filling in "%u" and "%c", and the checks of one client's rights.
#include "broker/mqtt_access.h"

#include <algorithm>

#include "common/text_util.h"
#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

namespace {

// A value that cannot change the shape of the filter it is put into.
bool safe_value(std::string_view value) {
  // Refusing these four characters keeps a filled-in value to one literal level: it can add no
  // wildcard, no level separator and no leading "$". An empty value is refused too, since "%u/x"
  // would turn into "/x", which has a different level layout.
  return !value.empty() && value.find_first_of("+#/$") == std::string_view::npos;
}

}  // namespace

bool valid_rights_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kMaxRightsPatternBytes) return false;
  if (contains_control_character(pattern)) return false;
  // Every "%" must be followed by 'u' or 'c'. The step of i + 2 skips that letter. In "a/%u/%c"
  // the "%" signs at 2 and 5 both pass, while "%%u" fails at the first "%", whose next character
  // is '%'.
  for (std::size_t i = pattern.find('%'); i != std::string_view::npos;
       i = pattern.find('%', i + 2)) {
    if (i + 1 >= pattern.size() || (pattern[i + 1] != 'u' && pattern[i + 1] != 'c')) return false;
  }
  // Filling in the single letters "u" and "c", which pass safe_value, gives the same level
  // structure as any real expansion, so valid_topic_filter judges the pattern's shape.
  return valid_topic_filter(expand_rights_pattern(pattern, "u", "c"));
}

std::string expand_rights_pattern(std::string_view pattern, std::string_view login,
                                  std::string_view client_id) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 'u' || pattern[i + 1] == 'c')) {
      const std::string_view value = pattern[i + 1] == 'u' ? login : client_id;
      // One unsafe value voids the whole pattern rather than leaving it partly expanded. The empty
      // result is what TopicRights drops.
      if (!safe_value(value)) return {};
      out += value;
      // Skips the placeholder letter just used. A "%" not followed by u or c, such as a trailing
      // one, is copied as it is.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

TopicRights::TopicRights(std::shared_ptr<const StoredLogin> login, std::string_view client_id)
    : login_(std::move(login)) {
  const auto fill = [&](const std::vector<std::string>& patterns, std::vector<std::string>& out) {
    out.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
      std::string filter = expand_rights_pattern(pattern, login_->name, client_id);
      // A refused expansion leaves out only that pattern. A client id with "/" loses the rules
      // that name "%c" and keeps the rest.
      if (!filter.empty()) out.push_back(std::move(filter));
    }
  };
  fill(login_->publish, publish_);
  fill(login_->subscribe, subscribe_);
}

bool TopicRights::may_publish(std::string_view topic) const {
  return std::any_of(publish_.begin(), publish_.end(), [&](const std::string& filter) {
    return topic_matches_filter(topic, filter);
  });
}

bool TopicRights::may_subscribe(std::string_view filter) const {
  return std::any_of(subscribe_.begin(), subscribe_.end(),
                     [&](const std::string& wider) { return filter_within(filter, wider); });
}

bool TopicRights::current_in(const LoginTable& table) const {
  if (!login_) return false;
  const auto found = table.find(login_->name);
  // Both must match. A login removed and made again under the same name has a new id, and any edit
  // raises revision, so rights built before either no longer count as current.
  return found != table.end() && found->second->id == login_->id &&
         found->second->revision == login_->revision;
}

std::string rights_grant(const TopicRights* rights) {
  if (rights == nullptr) return {};
  // The lone separator equals neither the empty grant of an unrestricted client nor any
  // "id\nrevision" text. For example, id 7 at revision 3 gives "7\n3".
  if (rights->login() == nullptr) return "\n";  // no rights: matches no session
  return std::to_string(rights->login()->id) + "\n" + std::to_string(rights->login()->revision);
}

}  // namespace mqtt

}  // namespace veltrane
