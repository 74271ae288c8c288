// The account data's statements on the shared store (PostgreSQL), for the jobs that run on a
// store pool thread with its connection (store/pg_session.h): the schema's migrations, and the
// stream-key check of a publish callback, which fleet-wide admission runs in the same job as its
// claim, so that both stay within the one budget. Every statement is parameterised.
//
// Runs on a store pool thread only; the web and broker threads reach it through PgPool::run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "users/schema.h"
#include "users/stream_key_db.h"

namespace veltrane {

class PgSession;

// Brings the shared store's schema to the latest version in one transaction (users/schema.h),
// under the advisory lock every hub takes, so that hubs starting together migrate in turn.
MigrationOutcome migrate_shared_store(PgSession& session, std::int64_t now);
// The same on a connection of its own to conninfo (at start-up, on the main thread, bounded by
// the connection string's connect_timeout); error tells why it failed, never echoing conninfo.
MigrationOutcome migrate_shared_store_at(const std::string& conninfo, std::int64_t now,
                                         std::string& error);

// The key with this text on the shared store, or nullopt (unknown, not a key at all, or the
// statement failed: the session's marks say which).
std::optional<StreamKey> find_shared_stream_key(PgSession& session, std::string_view key_text);

// The stream keys' table on the shared store, as StreamKeyDb keeps it in data.db: the same
// calls with the same outcomes (a failed statement reads as no row, or false).
std::optional<std::pair<std::string, StreamKey>> create_shared_stream_key(
    PgSession& session, std::string_view label, std::string_view names, int max_publishers,
    std::int64_t expires_at, std::int64_t now);
std::optional<StreamKey> shared_stream_key(PgSession& session, std::int64_t id);
std::vector<StreamKey> shared_stream_keys(PgSession& session);
bool update_shared_stream_key(PgSession& session, const StreamKey& key);
bool remove_shared_stream_key(PgSession& session, std::int64_t id);

}  // namespace veltrane
