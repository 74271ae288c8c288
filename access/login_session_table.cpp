// LoginSession slots: creation with a cap per user and least-recently-used take-over, lookup by
// cookie, the idle sweep.
#include "access/login_session_table.h"

#include <sodium.h>

#include <chrono>

#include "web/cookie.h"
#include "web/http_request.h"
#include "common/sodium_init.h"

namespace veltrane {

// Returns seconds since the steady clock's epoch as a double. It is the default Clock, so created
// and last_used only move forward even if the wall clock is set back.
double LoginSessionTable::steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

LoginSessionTable::LoginSessionTable(Clock clock) : clock_(std::move(clock)) {}

// Scans all kSlots slots in order. Id 0 is refused up front because every free slot holds 0 and
// would otherwise match.
LoginSession* LoginSessionTable::slot_with_id(std::uint64_t id) {
  if (id == 0) return nullptr;
  for (LoginSession& slot : slots_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

// 64 bits from the system's cryptographic source; never 0 (a free slot) and never the id of a
// live session.
std::uint64_t LoginSessionTable::new_id() {
  (void)sodium_ready();
  std::uint64_t id = 0;
  while (id == 0 || slot_with_id(id) != nullptr) randombytes_buf(&id, sizeof id);
  return id;
}

LoginSession& LoginSessionTable::create(std::string_view user) {
  LoginSession& chosen = take_slot(user);
  chosen.id = new_id();
  return chosen;
}

LoginSession& LoginSessionTable::adopt(std::uint64_t id, std::string_view user) {
  // An id already held here is returned as it is, with last_used refreshed by find_id; the user
  // given is not compared with the session's.
  if (LoginSession* held = find_id(id)) return *held;
  LoginSession& chosen = take_slot(user);
  chosen.id = id;
  return chosen;
}

// One pass counts the user's live slots, remembers their least recently used one, and remembers
// the first free slot. Free slots never count as the user's because their id is 0.
LoginSession& LoginSessionTable::take_slot(std::string_view user) {
  LoginSession* chosen = nullptr;
  LoginSession* own_oldest = nullptr;
  std::size_t own = 0;
  for (LoginSession& slot : slots_) {
    if (slot.id == 0) {
      if (chosen == nullptr) chosen = &slot;
    } else if (slot.user == user) {
      ++own;
      if (own_oldest == nullptr || slot.last_used < own_oldest->last_used) own_oldest = &slot;
    }
  }
  // At the cap the user's own oldest slot wins even over a free one. For example, with
  // kSessionsPerUser 16 and the user holding 16, the 17th login replaces whichever of them has the
  // smallest last_used.
  if (own >= kSessionsPerUser) chosen = own_oldest;
  // With no free slot and the user under the cap, the slot with the smallest last_used over the
  // whole table is taken, whoever holds it.
  if (chosen == nullptr) {
    chosen = &slots_[0];
    for (LoginSession& slot : slots_) {
      if (slot.last_used < chosen->last_used) chosen = &slot;  // strictly: ties keep the lower
    }
  }
  // destroy reports the displaced id (if any) to on_end_ and resets every field before the slot is
  // refilled; the caller sets the new id afterwards.
  destroy(*chosen);
  const double now = clock_();
  chosen->created = now;
  chosen->last_used = now;
  chosen->user.assign(user);
  return *chosen;
}

LoginSession* LoginSessionTable::find(const HttpRequest& request) {
  const std::string* cookie = request.header("cookie");
  if (cookie == nullptr) return nullptr;
  return find_id(session_id_from_cookie(*cookie));
}

LoginSession* LoginSessionTable::find_id(std::uint64_t id) {
  LoginSession* session = slot_with_id(id);
  // Looking a session up counts as use, so the idle time that expire measures restarts here.
  if (session != nullptr) session->last_used = clock_();
  return session;
}

void LoginSessionTable::destroy(LoginSession& session) {
  const std::uint64_t id = session.id;
  // Resets every field, so a reused slot keeps no role, flag or previous_sign_in from the session
  // before.
  session = LoginSession{};
  if (id != 0 && on_end_) on_end_(id);
}

void LoginSessionTable::destroy_user(std::string_view user, std::uint64_t keep) {
  for (LoginSession& slot : slots_) {
    if (slot.id != 0 && slot.id != keep && slot.user == user) destroy(slot);
  }
}

void LoginSessionTable::expire() {
  const double now = clock_();
  for (LoginSession& slot : slots_) {
    // For example, with kTtlSeconds 1200, a slot last used at 100 is freed by the first sweep
    // after now passes 1300.
    if (slot.id != 0 && now - kTtlSeconds > slot.last_used) destroy(slot);
  }
}

}  // namespace veltrane
