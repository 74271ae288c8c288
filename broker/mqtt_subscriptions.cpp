// Subscription tree: insertion, removal with pruning of empty branches, and matching.
#include "broker/mqtt_subscriptions.h"

#include <algorithm>

#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

SubscriptionTree::SubscriptionTree() = default;
SubscriptionTree::~SubscriptionTree() = default;

void SubscriptionTree::subscribe(std::string_view filter, MqttSession* session, std::uint8_t qos) {
  // Any change to the tree makes the cached result of the last match stale, so it is dropped
  // before the walk and the next match computes afresh.
  last_valid_ = false;
  Node* node = &root_;
  // The loop runs until next_topic_level clears more, taking one level of the filter per round and
  // creating each missing node, so "a/b" ends at the node root → "a" → "b".
  for (bool more = true; more;) {
    const std::string_view level = next_topic_level(filter, more);
    auto it = node->children.find(level);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(level), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  // A session appears at most once per node: subscribing again to the same filter only replaces
  // its QoS.
  for (Subscriber& existing : node->subscribers) {
    if (existing.session == session) {
      existing.qos = qos;
      return;
    }
  }
  node->subscribers.push_back({session, qos});
}

bool SubscriptionTree::unsubscribe(std::string_view filter, MqttSession* session) {
  last_valid_ = false;
  // Remember the path so that nodes left empty can be pruned from the leaf upwards.
  std::vector<std::pair<Node*, std::string_view>> path;
  Node* node = &root_;
  for (bool more = true; more;) {
    const std::string_view level = next_topic_level(filter, more);
    const auto it = node->children.find(level);
    if (it == node->children.end()) return false;
    // Each step keeps the parent and the child's key, a view of the map's own string, which stays
    // valid for as long as that child node exists.
    path.emplace_back(node, it->first);
    node = it->second.get();
  }
  auto& subs = node->subscribers;
  const auto found = std::find_if(subs.begin(), subs.end(),
                                  [session](const Subscriber& s) { return s.session == session; });
  // False either when the filter's path ends early or when the session is not at its last node.
  if (found == subs.end()) return false;
  subs.erase(found);
  if (subs.empty()) subs.shrink_to_fit();
  // From the leaf upwards, a child with no subscribers and no children is erased; the first child
  // that still holds something ends the walk, since every node above it then keeps a child.
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    const auto child = step->first->children.find(step->second);
    if (!child->second->subscribers.empty() || !child->second->children.empty()) break;
    step->first->children.erase(child);
  }
  return true;
}

void SubscriptionTree::match(std::string_view topic, std::vector<Subscriber>& out) const {
  // A repeated topic with an unchanged tree copies the cached subscribers instead of walking the
  // tree.
  if (last_valid_ && topic == last_topic_) {
    out.assign(last_match_.begin(), last_match_.end());
    return;
  }
  out.clear();
  // A topic beginning with '$' passes dollar_topic, so that no '#' or '+' at the first level
  // matches it.
  collect(root_, topic, false, true, !topic.empty() && topic[0] == '$', out);
  if (out.size() >= 2) {
    // A session with several matching filters receives the message once, at its highest QoS.
    std::sort(out.begin(), out.end(), [](const Subscriber& a, const Subscriber& b) {
      // Sorting by session, and within one session by QoS from high to low, puts each session's
      // highest QoS first, which unique then keeps: {S,1},{S,2} sorts to {S,2},{S,1} and leaves
      // {S,2}.
      return a.session != b.session ? std::less<MqttSession*>()(a.session, b.session)
                                    : a.qos > b.qos;
    });
    out.erase(std::unique(
                  out.begin(), out.end(),
                  [](const Subscriber& a, const Subscriber& b) { return a.session == b.session; }),
              out.end());
  }
  // An empty result is cached as well.
  last_topic_.assign(topic);
  last_match_.assign(out.begin(), out.end());
  last_valid_ = true;
}

void SubscriptionTree::collect(const Node& node, std::string_view rest, bool at_end,
                               bool first_level, bool dollar_topic,
                               std::vector<Subscriber>& out) const {
  // A node without children has nothing below it that could match.
  if (node.children.empty()) return;
  const bool wildcards_allowed = !(first_level && dollar_topic);
  // "#" matches the remaining levels, and also the parent level itself ("a/#" matches "a").
  if (wildcards_allowed) {
    const auto hash = node.children.find(std::string_view("#"));
    if (hash != node.children.end()) {
      out.insert(out.end(), hash->second->subscribers.begin(), hash->second->subscribers.end());
    }
  }
  if (at_end) return;
  std::string_view tail = rest;
  bool more = false;
  const std::string_view level = next_topic_level(tail, more);
  // On the topic's last level the child's own subscribers match, along with its "#"; otherwise the
  // walk goes down with the rest of the topic.
  const bool last = !more;
  const auto visit = [&](const Node& child) {
    if (last) {
      out.insert(out.end(), child.subscribers.begin(), child.subscribers.end());
      // The child's own "#" covers the topic that ends here.
      const auto hash = child.children.find(std::string_view("#"));
      if (hash != child.children.end()) {
        out.insert(out.end(), hash->second->subscribers.begin(), hash->second->subscribers.end());
      }
    } else {
      collect(child, tail, false, false, dollar_topic, out);
    }
  };
  const auto exact = node.children.find(level);
  if (exact != node.children.end()) visit(*exact->second);
  // "+" matches any one level, so it is visited as well as the exact child: for "a/b", root's "a"
  // and "+" both go on to look for "b".
  if (wildcards_allowed) {
    const auto plus = node.children.find(std::string_view("+"));
    if (plus != node.children.end()) visit(*plus->second);
  }
}

}  // namespace mqtt

}  // namespace veltrane
