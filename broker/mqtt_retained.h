// Retained messages: the last retained PUBLISH of each topic, handed to every new subscription
// whose filter matches. A retained PUBLISH with an empty payload clears its topic.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mqtt/mqtt_message.h"

namespace veltrane {

namespace mqtt {

class RetainedStore {
 public:
  // Sets, replaces or (empty payload) clears the retained message of the message's topic.
  void store(const MessagePtr& message);
  // Calls visit for every retained message whose topic matches the filter.
  void for_each_match(std::string_view filter,
                      const std::function<void(const MessagePtr&)>& visit) const;
  std::size_t size() const { return messages_.size(); }

 private:
  std::map<std::string, MessagePtr, std::less<>> messages_;
};

}  // namespace mqtt

}  // namespace veltrane
