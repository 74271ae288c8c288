// Retained store: the tree of topic levels, its bounds, and matching a filter against it.
#include "broker/mqtt_retained.h"

#include <vector>

#include "mqtt/mqtt_topic.h"

namespace veltrane {

namespace mqtt {

RetainedStore::RetainedStore(std::size_t max_messages, std::size_t max_bytes)
    : max_messages_(max_messages), max_bytes_(max_bytes) {}

// Frees the branches iteratively, so that a deep tree cannot exhaust the stack.
RetainedStore::~RetainedStore() {
  std::vector<std::unique_ptr<Node>> pending;
  for (auto& [level, child] : root_.children) pending.push_back(std::move(child));
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [level, child] : node->children) pending.push_back(std::move(child));
  }
}

RetainedStore::Outcome RetainedStore::store(const MessagePtr& message) {
  // The topic's earlier message goes first, so that a replacement is measured on its own.
  remove(message->topic);
  if (message->payload.empty()) return Outcome::kCleared;
  const std::size_t added = cost(*message);
  if (count_ + 1 > max_messages_ || bytes_ + added > max_bytes_) return Outcome::kOverLimit;
  Node* node = &root_;
  std::string_view rest = message->topic;
  for (bool more = true; more;) {
    const std::string_view level = next_topic_level(rest, more);
    auto it = node->children.find(level);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(level), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  node->message = message;
  ++count_;
  bytes_ += added;
  return Outcome::kStored;
}

void RetainedStore::remove(std::string_view topic) {
  // Remember the path so that branches left empty are pruned from the leaf upwards.
  std::vector<std::pair<Node*, std::map<std::string, std::unique_ptr<Node>>::iterator>> path;
  Node* node = &root_;
  for (bool more = true; more;) {
    const std::string_view level = next_topic_level(topic, more);
    const auto it = node->children.find(level);
    if (it == node->children.end()) return;
    path.emplace_back(node, it);
    node = it->second.get();
  }
  if (!node->message) return;
  --count_;
  bytes_ -= cost(*node->message);
  node->message.reset();
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    const Node& child = *step->second->second;
    if (child.message || !child.children.empty()) break;
    step->first->children.erase(step->second);
  }
}

void RetainedStore::for_each_match(std::string_view filter,
                                   const std::function<void(const MessagePtr&)>& visit) const {
  match(root_, filter, true, visit);
}

void RetainedStore::visit_all(const Node& node,
                              const std::function<void(const MessagePtr&)>& visit) {
  // Depth first with an explicit stack: the tree's depth is not the call stack's business.
  std::vector<const Node*> pending{&node};
  while (!pending.empty()) {
    const Node* next = pending.back();
    pending.pop_back();
    if (next->message) visit(next->message);
    for (const auto& [level, child] : next->children) pending.push_back(child.get());
  }
}

void RetainedStore::match(const Node& node, std::string_view rest, bool first_level,
                          const std::function<void(const MessagePtr&)>& visit) {
  bool more = false;
  const std::string_view level = next_topic_level(rest, more);
  if (level == "#") {
    // The rest of the levels, and the parent level itself ("a/#" matches "a").
    if (!first_level && node.message) visit(node.message);
    for (const auto& [name, child] : node.children) {
      if (first_level && !name.empty() && name[0] == '$') continue;
      visit_all(*child, visit);
    }
    return;
  }
  const auto step = [&](const Node& child) {
    if (more) {
      match(child, rest, false, visit);
    } else if (child.message) {
      visit(child.message);
    }
  };
  if (level == "+") {
    for (const auto& [name, child] : node.children) {
      if (first_level && !name.empty() && name[0] == '$') continue;
      step(*child);
    }
    return;
  }
  const auto exact = node.children.find(level);
  if (exact != node.children.end()) step(*exact->second);
}

}  // namespace mqtt

}  // namespace veltrane
