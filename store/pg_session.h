// One libpq connection to the shared store as a pool thread uses it: statements with text
// parameters, each bounded by the job's deadline (the socket is polled, never waited on without
// a bound), and the connection dropped when a statement outlives it or the link fails, so that
// the thread reconnects instead of hanging on a dead peer.
//
// Owned by one pool thread (store/pg_pool.*) and used only there. Without libpq (the Windows
// build) connect() always fails with "this build has no shared store".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace veltrane {

// What became of a job, or of one statement.
enum class StoreStatus : std::uint8_t {
  ok,
  timed_out,    // the deadline passed first (the connection was dropped)
  unavailable,  // no connection to the store, or the pool's queue is full
  failed,       // the store refused the statement (an SQL error) or the link failed
  stopped,      // the pool is stopping
};
std::string_view store_status_name(StoreStatus status);

using PgParam = std::optional<std::string>;  // nullopt: SQL NULL

struct PgResult {
  StoreStatus status = StoreStatus::ok;
  std::string error;     // libpq's message, when not ok
  std::string sqlstate;  // the error's SQLSTATE ("23505": unique violation), when the store refused
  std::vector<std::vector<std::optional<std::string>>> rows;  // text values, nullopt for NULL
  std::int64_t affected = 0;                                  // rows inserted, updated or deleted

  bool ok() const { return status == StoreStatus::ok; }
  // The first row's first value as a number, or fallback.
  std::int64_t first_integer(std::int64_t fallback = 0) const;
};

class PgSession {
 public:
  using Clock = std::chrono::steady_clock;

  PgSession() = default;
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Opens the connection (conninfo: a connection string or URI); the error when it fails.
  std::optional<std::string> connect(const std::string& conninfo);
  void close();
  bool connected() const { return conn_ != nullptr; }

  // Runs one statement ($1, $2 ... for params) before the deadline the pool set for the job.
  // Several statements without parameters may go in one call ("BEGIN; ...").
  PgResult exec(std::string_view sql, const std::vector<PgParam>& params = {});

  // Set by the pool before each job; exec's bound.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // True when a statement of this job failed on the link or timed out (the pool then reports
  // the job as such); reset by the pool before each job.
  bool link_failed() const { return link_failed_; }
  bool timed_out() const { return timed_out_; }
  // True when the store refused a statement of this job (an SQL error).
  bool statement_failed() const { return statement_failed_; }
  void reset_job_marks() {
    link_failed_ = false;
    timed_out_ = false;
    statement_failed_ = false;
  }
  // After a job: rolls back a transaction the job left open; false when that failed (the
  // connection is closed then).
  bool settle();

 private:
  PgResult fail_link(StoreStatus status, std::string error);

  pg_conn* conn_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool link_failed_ = false;
  bool timed_out_ = false;
  bool statement_failed_ = false;
};

// nullptr when conninfo parses and carries no password; else why it is refused (for the
// start-up line; never echoes the text). Without libpq: "this build has no shared store".
const char* shared_store_problem(const std::string& conninfo);

// The host, port and database of conninfo, for log lines ("127.0.0.1:5432/postgres"); never
// the user's secrets.
std::string shared_store_label(const std::string& conninfo);

}  // namespace veltrane
