// PasswordQueue: the counts behind the bounds, kept on the web thread.
#include "access/password_queue.h"

namespace veltrane {

std::size_t PasswordQueue::in_use_by(const std::string& client) const {
  const auto found = per_client_.find(client);
  return found == per_client_.end() ? 0 : found->second;
}

// Checks the global count and every client's share before charging anything, so a refusal leaves
// all counts as they were. A client listed twice is checked once against its share but charged
// twice.
bool PasswordQueue::admit(const std::vector<std::string>& clients) {
  if (in_use_ >= kMaxQueued) return false;
  for (const std::string& client : clients) {
    if (in_use_by(client) >= kMaxPerClient) return false;
  }
  ++in_use_;
  for (const std::string& client : clients) ++per_client_[client];
  return true;
}

// Undoes exactly what admit charged for the same list. A client's entry is erased when its count
// reaches zero, so per_client_ holds only clients with jobs in flight.
void PasswordQueue::release(const std::vector<std::string>& clients) {
  --in_use_;
  for (const std::string& client : clients) {
    const auto found = per_client_.find(client);
    if (found != per_client_.end() && --found->second == 0) per_client_.erase(found);
  }
}

void PasswordQueue::reply_busy(ApiReply& reply) {
  reply.send(api_reply(retry_after_header_block(503, kRetryAfterSeconds),
                       "{ \"message\": \"server busy\" }"));
}

}  // namespace veltrane
