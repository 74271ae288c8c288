// Topic names and topic filters: validation and the matching rule of MQTT 3.1.1 ("+" one level,
// "#" the rest, and topics starting with "$" not matched by a filter that starts with a wildcard).
#pragma once

#include <string_view>

namespace veltrane {

namespace mqtt {

// A topic filter as SUBSCRIBE and UNSUBSCRIBE carry it: not empty; "+" and "#" only as whole
// levels; "#" only as the last level.
bool valid_topic_filter(std::string_view filter);

// A topic name as PUBLISH carries it: not empty and without wildcards.
bool valid_topic_name(std::string_view topic);

// Splits off the level before the next "/" (more: a "/" followed), or the whole rest when there
// is none; rest keeps what follows.
std::string_view next_topic_level(std::string_view& rest, bool& more);

// Whether a valid topic name matches a valid topic filter.
bool topic_matches_filter(std::string_view topic, std::string_view filter);

// Whether every topic name that matches the valid filter also matches the valid filter wider
// ("a/+/c" is within "a/#" and "a/+/+", not within "a/b/+"; "$SYS/x" is not within "#").
bool filter_within(std::string_view filter, std::string_view wider);

}  // namespace mqtt

}  // namespace veltrane
