// One libpq connection, its statements bounded by the job's deadline. Runs on its pool thread.
#include "store/pg_session.h"

#include <charconv>

#ifndef VELTRANE_NO_LIBPQ
#include <libpq-fe.h>
#include <poll.h>
#endif

namespace veltrane {

std::string_view store_status_name(StoreStatus status) {
  switch (status) {
    case StoreStatus::ok:
      return "ok";
    case StoreStatus::timed_out:
      return "timed_out";
    case StoreStatus::unavailable:
      return "unavailable";
    case StoreStatus::failed:
      return "failed";
    case StoreStatus::stopped:
      return "stopped";
  }
  // Reached only for a value outside the enumerators.
  return "failed";
}

std::int64_t PgResult::first_integer(std::int64_t fallback) const {
  // The fallback is used when there is no row or column, or the first field is NULL.
  if (rows.empty() || rows.front().empty() || !rows.front().front()) return fallback;
  const std::string& text = *rows.front().front();
  std::int64_t value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is not wholly an integer gives the fallback: "42" gives 42, but "42x", "" and a
  // number out of range do not.
  if (problem != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

PgSession::~PgSession() {
  close();
}

PgResult PgSession::fail_link(StoreStatus status, std::string error) {
  // Closing on a link failure leaves the session unconnected, so the pool thread counts it down
  // and reconnects; timed_out_ also marks a passed deadline.
  link_failed_ = true;
  if (status == StoreStatus::timed_out) timed_out_ = true;
  close();
  PgResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

#ifdef VELTRANE_NO_LIBPQ

// Without libpq every connect fails with this message, so pool threads never connect.
std::optional<std::string> PgSession::connect(const std::string&) {
  return std::string("this build has no shared store");
}
void PgSession::close() {}
PgResult PgSession::exec(std::string_view, const std::vector<PgParam>&) {
  return fail_link(StoreStatus::unavailable, "this build has no shared store");
}
bool PgSession::settle() {
  return false;
}
const char* shared_store_problem(const std::string&) {
  return "needs a build with the shared store (libpq); this one has none";
}
std::string shared_store_label(const std::string&) {
  return "?";
}

#else

namespace {

// libpq's message without its trailing newline.
std::string message_of(pg_conn* conn) {
  // PQerrorMessage ends with a newline, which the loop below strips.
  std::string text = conn != nullptr ? PQerrorMessage(conn) : "no connection";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> PgSession::connect(const std::string& conninfo) {
  close();
  // connect_timeout bounds a connect whose peer never answers; the values of conninfo, expanded
  // in dbname's place after them, win over these.
  const char* keys[] = {"application_name", "connect_timeout", "dbname", nullptr};
  const char* values[] = {"VeltraneCluster", "3", conninfo.c_str(), nullptr};
  // The last argument, 1, lets libpq expand the dbname value as a full connection string.
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return std::string("out of memory");
  // A connection that failed still holds libpq's memory and must be finished.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = message_of(conn);
    PQfinish(conn);
    return error;
  }
  // Non-blocking mode lets exec() drive the sending and reading itself, with each wait bounded by
  // deadline_.
  if (PQsetnonblocking(conn, 1) != 0) {
    std::string error = message_of(conn);
    PQfinish(conn);
    return error;
  }
  conn_ = conn;
  return std::nullopt;
}

void PgSession::close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

PgResult PgSession::exec(std::string_view sql, const std::vector<PgParam>& params) {
  if (conn_ == nullptr) return fail_link(StoreStatus::unavailable, "no connection to the store");
  // A copy is needed because the view is not guaranteed to end in a NUL.
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  // An empty parameter becomes SQL NULL.
  for (const PgParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  // Without parameters the text goes as a plain query, which may hold several statements; with
  // them, as one parameterised statement in text format.
  const int sent = params.empty()
                       ? PQsendQuery(conn_, text.c_str())
                       : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()),
                                           nullptr, values.data(), nullptr, nullptr, 0);
  if (sent != 1) return fail_link(StoreStatus::failed, message_of(conn_));

  // Send what is queued, then read until the results are complete, each wait bounded.
  bool flushing = true;
  for (;;) {
    if (flushing) {
      const int flushed = PQflush(conn_);
      if (flushed < 0) return fail_link(StoreStatus::failed, message_of(conn_));
      // PQflush returns 1 while data is still queued and 0 once all is sent.
      flushing = flushed == 1;
    }
    if (!flushing) {
      if (PQconsumeInput(conn_) != 1) return fail_link(StoreStatus::failed, message_of(conn_));
      // PQisBusy returning 0 means PQgetResult will not block.
      if (PQisBusy(conn_) == 0) break;
    }
    const auto now = Clock::now();
    if (now >= deadline_)
      return fail_link(StoreStatus::timed_out, "the store did not answer in time");
    // The wait is rounded up, so 0.3 ms left waits 1 ms rather than 0, and capped at 60 s.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    // POLLOUT is asked for only while output is queued; otherwise only readable input ends the
    // wait.
    pollfd fd{PQsocket(conn_), static_cast<short>(POLLIN | (flushing ? POLLOUT : 0)), 0};
    const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // Both an interrupted poll and a plain timeout loop back, where the deadline is checked again.
    if (ready < 0 && errno != EINTR) return fail_link(StoreStatus::failed, "poll failed");
  }

  PgResult result;
  bool have_error = false;
  // Every result is read and cleared until libpq returns none; the first error is kept, and
  // results after it are ignored.
  while (PGresult* part = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(part);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (!have_error) {
        // Rows are replaced per result, so with several statements the last successful one's rows
        // remain.
        result.rows.clear();
        const int rows = PQntuples(part);
        const int columns = PQnfields(part);
        result.rows.reserve(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
          auto& row = result.rows.emplace_back();
          row.reserve(static_cast<std::size_t>(columns));
          for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(part, r, c) != 0) {
              row.emplace_back(std::nullopt);
            } else {
              row.emplace_back(std::string(PQgetvalue(part, r, c),
                                           static_cast<std::size_t>(PQgetlength(part, r, c))));
            }
          }
        }
        // PQcmdTuples gives an empty string for commands without a count, which leaves affected at
        // 0.
        const char* affected = PQcmdTuples(part);
        result.affected = 0;
        if (affected != nullptr && *affected != '\0') {
          std::from_chars(affected, affected + std::char_traits<char>::length(affected),
                          result.affected);
        }
      }
    } else if (!have_error) {
      have_error = true;
      statement_failed_ = true;
      result.status = StoreStatus::failed;
      const char* state = PQresultErrorField(part, PG_DIAG_SQLSTATE);
      result.sqlstate = state != nullptr ? state : "";
      result.error = PQresultErrorMessage(part);
      while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
    }
    PQclear(part);
  }
  // The connection may have dropped during the statement; it is closed so the pool reconnects.
  if (PQstatus(conn_) != CONNECTION_OK) {
    link_failed_ = true;
    close();
    // A statement error already recorded is kept rather than replaced by the lost connection.
    if (result.ok()) {
      result.status = StoreStatus::failed;
      result.error = "the connection to the store was lost";
    }
  }
  return result;
}

bool PgSession::settle() {
  if (conn_ == nullptr) return false;
  const PGTransactionStatusType state = PQtransactionStatus(conn_);
  // Returns true when the connection is idle and ready for the next job.
  if (state == PQTRANS_IDLE) return true;
  if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
    // A short bound of its own: the job's deadline may have passed already.
    deadline_ = Clock::now() + std::chrono::seconds(2);
    // exec() may close the connection on failure, hence the check of conn_ before reading its
    // state.
    return exec("ROLLBACK").ok() && conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // Any other state, such as a statement still in progress, cannot be settled here, so the
  // connection is closed.
  close();
  return false;
}

// Returns nullptr when the string parses and carries no password.
const char* shared_store_problem(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    // libpq allocates its parse error message, which must be freed with PQfreemem.
    if (error != nullptr) PQfreemem(error);
    return "is not a connection string or URI";
  }
  const char* problem = nullptr;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
        *option->val != '\0') {
      problem =
          "carries a password: keep it out of the settings, in a password file (passfile= in the "
          "connection string, or PGPASSFILE)";
    }
  }
  PQconninfoFree(options);
  return problem;
}

// For example "host=db1 port=5432 dbname=events" gives "db1:5432/events"; with no host the label
// starts with "(local socket)".
std::string shared_store_label(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return "?";
  }
  std::string host, port, dbname;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view key(option->keyword);
    // A non-empty host wins over hostaddr in either order; hostaddr fills in only when host is
    // unset.
    if (key == "host" || (key == "hostaddr" && host.empty())) host = option->val;
    if (key == "port") port = option->val;
    if (key == "dbname") dbname = option->val;
  }
  PQconninfoFree(options);
  std::string label = host.empty() ? "(local socket)" : host;
  if (!port.empty()) label += ":" + port;
  if (!dbname.empty()) label += "/" + dbname;
  return label;
}

#endif

}  // namespace veltrane
