// The subscription tree: topic filters split into levels, each node holding the sessions that
// subscribed to the filter ending there. A PUBLISH walks only the branches its topic can match;
// the subscribers of the topic matched last are kept until the tree changes, since a stream of
// messages mostly comes on one topic. Broker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

namespace mqtt {

class MqttSession;

struct Subscriber {
  MqttSession* session = nullptr;
  std::uint8_t qos = 0;
};

class SubscriptionTree {
 public:
  SubscriptionTree();
  ~SubscriptionTree();
  SubscriptionTree(const SubscriptionTree&) = delete;
  SubscriptionTree& operator=(const SubscriptionTree&) = delete;

  // Adds the session to a valid filter, or replaces its QoS there.
  void subscribe(std::string_view filter, MqttSession* session, std::uint8_t qos);
  // Removes the session from the filter; false when it was not subscribed to it.
  bool unsubscribe(std::string_view filter, MqttSession* session);
  // Replaces out with the subscribers whose filters match the topic: one entry per session,
  // with the highest QoS among its matching filters.
  void match(std::string_view topic, std::vector<Subscriber>& out) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<Subscriber> subscribers;
  };
  void collect(const Node& node, std::string_view rest, bool at_end, bool first_level,
               bool dollar_topic, std::vector<Subscriber>& out) const;

  Node root_;
  // The last topic matched and its subscribers, while last_valid_.
  mutable std::string last_topic_;
  mutable std::vector<Subscriber> last_match_;
  mutable bool last_valid_ = false;
};

}  // namespace mqtt

}  // namespace veltrane
