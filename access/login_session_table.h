// Login sessions: a fixed table of 1000 slots named by random 64-bit ids, which the browser
// carries in the cookie "tkz". Used only on the web thread, so it holds no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane {

struct HttpRequest;

// One slot; id 0 marks a free slot.
struct LoginSession {
  std::uint64_t id = 0;
  double created = 0;
  double last_used = 0;
  std::string user;  // the user the session was created for
  // Signed in with the build's default administrator password: the session may do nothing but
  // change that password.
  bool password_change_required = false;
  // The user's sign-in before this one (seconds since 1970; 0: none), for the page to show.
  std::int64_t previous_sign_in = 0;
  // With a shared store (api/shared_sessions.h): the role the signing-in hub gave the session,
  // and when this hub last told the store it was used. Empty and 0 otherwise.
  std::string role;
  double shared_noted = 0;
};

class LoginSessionTable {
 public:
  static constexpr std::size_t kSlots = 1000;
  // Sessions one user may hold at once; a further login takes that user's own oldest.
  static constexpr std::size_t kSessionsPerUser = 16;
  static constexpr double kTtlSeconds = 1200;

  // Seconds on a clock that only ever moves forward; tests pass their own.
  using Clock = std::function<double()>;
  static double steady_seconds();

  explicit LoginSessionTable(Clock clock = steady_seconds);
  // Called with the id of every session that ends, however it ends (destroyed, replaced by
  // create, expired), so that what it admitted ends with it.
  void set_on_end(std::function<void(std::uint64_t)> on_end) { on_end_ = std::move(on_end); }

  // A new session for user: in that user's own least recently used slot when they already hold
  // kSessionsPerUser, else in a free slot, else (every user within their share) in the slot
  // used least recently (the lowest slot among equal times). Never fails.
  LoginSession& create(std::string_view user);
  // The session with this id for user, made in a slot as create chooses one when it is not held
  // here (a session another hub of the fleet began). id must not be 0.
  LoginSession& adopt(std::uint64_t id, std::string_view user);
  // The session named by the request's "tkz" cookie, marked as used; nullptr when none.
  LoginSession* find(const HttpRequest& request);
  // The session with this id, marked as used; nullptr for 0 or an unknown id.
  LoginSession* find_id(std::uint64_t id);
  void destroy(LoginSession& session);
  // Ends every session of user (after that user is deleted or their password changed) except
  // the one with id keep (0: none).
  void destroy_user(std::string_view user, std::uint64_t keep = 0);
  // Frees every session idle for longer than the time-to-live.
  void expire();

 private:
  LoginSession* slot_with_id(std::uint64_t id);
  LoginSession& take_slot(std::string_view user);
  std::uint64_t new_id();

  Clock clock_;
  std::function<void(std::uint64_t)> on_end_;
  std::array<LoginSession, kSlots> slots_{};
};

}  // namespace veltrane
