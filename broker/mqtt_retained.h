// Retained messages: the last retained PUBLISH of each topic, handed to every new subscription
// whose filter matches. A retained PUBLISH with an empty payload clears its topic. Topics are kept
// in a tree keyed by their levels, so a filter walks only the branches it can match: an exact
// level follows one branch, "+" every branch of one level, "#" everything below. Wildcards at the
// first level do not reach topics starting with "$". The store holds at most a given number of
// messages and bytes (topics and payloads).
//
// Owned by BrokerCore on the broker thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mqtt/mqtt_message.h"

namespace veltrane {

namespace mqtt {

class RetainedStore {
 public:
  enum class Outcome {
    kStored,    // set or replaced
    kCleared,   // an empty payload removed the topic's message (or there was none)
    kOverLimit  // the store is full: nothing kept, and the topic's earlier message is removed
  };

  RetainedStore(std::size_t max_messages, std::size_t max_bytes);
  ~RetainedStore();
  RetainedStore(const RetainedStore&) = delete;
  RetainedStore& operator=(const RetainedStore&) = delete;

  // Sets, replaces or (empty payload) clears the retained message of the message's topic.
  Outcome store(const MessagePtr& message);
  // Calls visit for every retained message whose topic matches the valid filter.
  void for_each_match(std::string_view filter,
                      const std::function<void(const MessagePtr&)>& visit) const;
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    MessagePtr message;
  };
  static std::size_t cost(const Message& message) {
    return message.topic.size() + message.payload.size();
  }
  void remove(std::string_view topic);
  static void visit_all(const Node& node, const std::function<void(const MessagePtr&)>& visit);
  static void match(const Node& node, std::string_view rest, bool first_level,
                    const std::function<void(const MessagePtr&)>& visit);

  std::size_t max_messages_;
  std::size_t max_bytes_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  Node root_;
};

}  // namespace mqtt

}  // namespace veltrane
