// Login sessions shared by every hub of a fleet: with a shared store, each browser session also
// lives in the store's table tbLoginSession, and the hub's LoginSessionTable is a cache of it.
//
// - A login writes its session to the store before the cookie goes out, so the next request may
//   reach any hub. A hub that meets a cookie it does not hold fetches the session from the store
//   (`fetch`) and adopts it, with the user and role the signing-in hub gave it.
// - A logout, a password change, a deletion or a role change marks the sessions ended in the
//   store (`end`, `end_user`); every hub polls the sessions ended since its last look every
//   kPollMilliseconds (250 ms) and drops them, so an end reaches all hubs within a second. An end
//   the store did not take (an outage) is kept and sent again at every poll until it does.
// - A hub whose last successful poll is older than kTrustSeconds (1 s) honours no session (the
//   replies say the store cannot be reached) until a poll succeeds again: it cannot know which
//   sessions ended meanwhile.
// - Idle expiry stays per hub (the cache's own sweep); the store's row counts as live while it was
//   used within the table's time-to-live, each hub noting a use at most once a minute.
// - The failed-login throttles stay per hub: sharing them would put a store round trip before
//   every refusal, and one hub's throttle already bounds each address there.
//
// Owned by HubApi; every call and every continuation runs on the web thread; the statements run
// on the store's pool threads (PgPool).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "store/pg_pool.h"

namespace veltrane {

class LoginSessionTable;
struct LoginSession;

// A session as the store keeps it.
struct SharedSession {
  std::uint64_t id = 0;
  std::string user;
  std::string role;  // the role's name when the session began ("viewer", ...)
  bool password_change_required = false;
  std::int64_t previous_sign_in = 0;
};

class SharedSessions {
 public:
  static constexpr int kPollMilliseconds = 250;
  static constexpr double kTrustSeconds = 1.0;
  static constexpr auto kBudget = std::chrono::seconds(2);
  // Ended sessions are asked for back to this far before the last poll (a transaction that
  // commits late is still seen); ending one twice is harmless.
  static constexpr std::int64_t kOverlapMilliseconds = 5000;
  static constexpr const char* kUnreachable = "the shared store cannot be reached";

  SharedSessions(PgPool& pool, LoginSessionTable& table, double ttl_seconds);
  ~SharedSessions();
  SharedSessions(const SharedSessions&) = delete;
  SharedSessions& operator=(const SharedSessions&) = delete;

  // Starts the poll on the web thread; stop ends it (from any thread, before the loop stops).
  void start(boost::asio::any_io_executor web);
  void stop();

  // True while the last successful poll is recent enough to honour sessions.
  bool trusted() const;

  // Writes a session the login just chose; done(true) once the store has it, done(false) when
  // the store did not answer in time.
  void publish(boost::asio::any_io_executor web, SharedSession session,
               std::function<void(bool)> done);
  // What the store said of a session this hub does not hold: live (now adopted into the table),
  // ended or expired (a row of it is kept for a day), unknown (never a session: a guess), or no
  // answer in time.
  enum class Found { live, ended, unknown, unreachable };
  void fetch(boost::asio::any_io_executor web, std::uint64_t id, std::function<void(Found)> then);
  // Marks ended in the store: one session, or every session of user but keep (0: none).
  void end(std::uint64_t id);
  void end_user(const std::string& user, std::uint64_t keep = 0);
  // Notes that a session was used here (sent on at most once a minute per session).
  void used(LoginSession& session);

 private:
  struct Loop;
  struct Pending {  // an end the store has not taken yet
    std::uint64_t id = 0;
    std::string user;
    std::uint64_t keep = 0;
  };
  void poll(const std::shared_ptr<Loop>& loop);
  void send_ends();

  PgPool& pool_;
  LoginSessionTable& table_;
  double ttl_seconds_;
  std::shared_ptr<Loop> loop_;  // set by start, before the web thread uses it
  std::atomic<bool> stopped_{false};
  std::deque<Pending> pending_;
  bool ends_in_flight_ = false;
  std::int64_t since_ms_ = 0;  // the store's clock at the last poll, less the overlap
  double trusted_until_ = 0;   // LoginSessionTable::steady_seconds()
};

}  // namespace veltrane
