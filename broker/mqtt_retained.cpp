// Retained store: one message per topic, matched against new subscriptions' filters.
#include "broker/mqtt_retained.h"

#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

void RetainedStore::store(const MessagePtr& message) {
  if (message->payload.empty()) {
    const auto found = messages_.find(message->topic);
    if (found != messages_.end()) messages_.erase(found);
    return;
  }
  messages_.insert_or_assign(message->topic, message);
}

void RetainedStore::for_each_match(std::string_view filter,
                                   const std::function<void(const MessagePtr&)>& visit) const {
  // A filter without wildcards names one topic.
  if (filter.find_first_of("+#") == std::string_view::npos) {
    const auto found = messages_.find(filter);
    if (found != messages_.end()) visit(found->second);
    return;
  }
  for (const auto& [topic, message] : messages_) {
    if (topic_matches_filter(topic, filter)) visit(message);
  }
}

}  // namespace mqtt

}  // namespace veltrane
