// Where the stream keys are kept, as the key endpoints reach them: the hub's own data.db
// (StreamKeyDb, on the web thread, answered at once) or, with a shared store, PostgreSQL through
// the store's pool (users/shared_store.h, on a pool thread), so that a key made on one hub admits
// on every hub and the web thread never waits on the network. Each call hands its reply on and
// calls then(reply, value) on the web thread; when the shared store does not answer within
// kBudget the reply is 503 "the shared store cannot be reached" instead and then is not called.
//
// Owned by HubApi; called on the web thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/pg_pool.h"
#include "users/shared_store.h"
#include "users/stream_key_db.h"
#include "web/api_reply.h"

namespace veltrane {

class StreamKeyStore {
 public:
  static constexpr auto kBudget = std::chrono::seconds(2);
  static constexpr const char* kUnreachable = "the shared store cannot be reached";

  // shared: the shared store's pool, or nullptr for data.db alone.
  StreamKeyStore(StreamKeyDb& local, PgPool* shared) : local_(local), shared_(shared) {}

  bool shared() const { return shared_ != nullptr; }

  template <typename Then>
  void create(ApiReply reply, std::string label, std::string names, int max_publishers,
              std::int64_t expires_at, std::int64_t now, Then then) {
    call<std::optional<std::pair<std::string, StreamKey>>>(
        std::move(reply),
        [=](StreamKeyDb& db) { return db.create(label, names, max_publishers, expires_at, now); },
        [=](PgSession& session) {
          return create_shared_stream_key(session, label, names, max_publishers, expires_at, now);
        },
        std::move(then));
  }

  template <typename Then>
  void get(ApiReply reply, std::int64_t id, Then then) {
    call<std::optional<StreamKey>>(
        std::move(reply), [id](StreamKeyDb& db) { return db.get(id); },
        [id](PgSession& session) { return shared_stream_key(session, id); }, std::move(then));
  }

  template <typename Then>
  void list(ApiReply reply, Then then) {
    call<std::vector<StreamKey>>(
        std::move(reply), [](StreamKeyDb& db) { return db.list(); },
        [](PgSession& session) { return shared_stream_keys(session); }, std::move(then));
  }

  template <typename Then>
  void update(ApiReply reply, StreamKey key, Then then) {
    call<bool>(
        std::move(reply), [key](StreamKeyDb& db) { return db.update(key); },
        [key](PgSession& session) { return update_shared_stream_key(session, key); },
        std::move(then));
  }

  template <typename Then>
  void remove(ApiReply reply, std::int64_t id, Then then) {
    call<bool>(
        std::move(reply), [id](StreamKeyDb& db) { return db.remove(id); },
        [id](PgSession& session) { return remove_shared_stream_key(session, id); },
        std::move(then));
  }

 private:
  template <typename T, typename Local, typename Shared, typename Then>
  void call(ApiReply reply, Local local, Shared shared, Then then) {
    if (shared_ == nullptr) return then(std::move(reply), local(local_));
    auto executor = reply.web_executor();
    shared_->run<T>(
        executor, kBudget, std::move(shared),
        [reply = std::move(reply), then = std::move(then)](StoreResult<T> result) mutable {
          if (!result.ok()) return reply.send_message(503, kUnreachable);
          then(std::move(reply), std::move(result.value));
        });
  }

  StreamKeyDb& local_;
  PgPool* shared_;
};

}  // namespace veltrane
