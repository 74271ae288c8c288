// SharedSessions: the statements on tbLoginSession, the poll of ended sessions and the ends kept
// until the store takes them.
#include "api/shared_sessions.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access/login_session_table.h"

namespace veltrane {

namespace {

// The store's clock in milliseconds: one clock for every hub.
constexpr const char* kStoreNow = "(extract(epoch from clock_timestamp())*1000)::bigint";

// Session ids are 64 random bits; the store keeps their bit pattern as a signed BIGINT.
std::string id_text(std::uint64_t id) {
  return std::to_string(static_cast<std::int64_t>(id));
}

std::int64_t number_of(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// What one poll brings back: the store's clock, the ended sessions, and whether it answered.
struct PollAnswer {
  bool ok = false;
  std::int64_t now_ms = 0;
  std::vector<std::uint64_t> ended;
};

}  // namespace

struct SharedSessions::Loop {
  explicit Loop(boost::asio::any_io_executor executor) : web(executor) {}
  boost::asio::any_io_executor web;
  // Made and ended on the web thread, while its loop runs.
  std::unique_ptr<boost::asio::steady_timer> timer;
  bool open = true;  // web thread
  bool in_flight = false;
  int polls = 0;
};

SharedSessions::SharedSessions(PgPool& pool, LoginSessionTable& table, double ttl_seconds)
    : pool_(pool), table_(table), ttl_seconds_(ttl_seconds) {}

SharedSessions::~SharedSessions() = default;

void SharedSessions::start(boost::asio::any_io_executor web) {
  loop_ = std::make_shared<Loop>(web);
  boost::asio::post(web, [this, loop = loop_] {
    if (!loop->open) return;  // stopped before it began
    loop->timer = std::make_unique<boost::asio::steady_timer>(loop->web);
    poll(loop);
  });
}

void SharedSessions::stop() {
  // Once: a second stop (the owner's destructor) may come after the web loop is gone.
  if (!loop_ || stopped_.exchange(true)) return;
  // The timer is the web thread's: it ends there, while the loop runs; the loop's flag keeps a
  // poll whose answer comes later from touching this object.
  auto loop = loop_;
  boost::asio::post(loop->web, [loop] {
    loop->open = false;
    loop->timer.reset();
  });
}

bool SharedSessions::trusted() const {
  return LoginSessionTable::steady_seconds() < trusted_until_;
}

void SharedSessions::poll(const std::shared_ptr<Loop>& loop) {
  if (!loop->open || !loop->timer) return;
  if (!loop->in_flight) {
    loop->in_flight = true;
    const std::int64_t since = since_ms_;
    const bool sweep = ++loop->polls % 240 == 0;  // about once a minute
    const double asked = LoginSessionTable::steady_seconds();
    pool_.run<PollAnswer>(
        loop->web, kBudget,
        [since, sweep](PgSession& session) {
          PollAnswer answer;
          const PgResult now = session.exec(std::string("SELECT ") + kStoreNow + ";");
          if (!now.ok()) return answer;
          answer.now_ms = now.first_integer();
          const PgResult ended =
              session.exec("SELECT \"id\" FROM \"tbLoginSession\" WHERE \"ended_ms\">=$1;",
                           {std::to_string(since)});
          if (!ended.ok()) return answer;
          for (const auto& row : ended.rows) {
            if (!row.empty()) answer.ended.push_back(static_cast<std::uint64_t>(number_of(row[0])));
          }
          if (sweep) {
            // Rows of sessions ended or unused for a day go.
            session.exec(
                "DELETE FROM \"tbLoginSession\" WHERE (\"ended_ms\">0 AND \"ended_ms\"<$1) OR "
                "\"used_ms\"<$1;",
                {std::to_string(answer.now_ms - 86400000)});
          }
          answer.ok = true;
          return answer;
        },
        [this, loop, asked](StoreResult<PollAnswer> result) {
          loop->in_flight = false;
          if (!loop->open) return;
          if (result.ok() && result.value.ok) {
            for (const std::uint64_t id : result.value.ended) {
              if (LoginSession* session = table_.find_id(id)) table_.destroy(*session);
            }
            since_ms_ = result.value.now_ms - kOverlapMilliseconds;
            // Trusted for a while from when the poll was asked, not from its answer.
            trusted_until_ = asked + kTrustSeconds;
            send_ends();
          }
        });
  }
  loop->timer->expires_after(std::chrono::milliseconds(kPollMilliseconds));
  loop->timer->async_wait([this, loop](const boost::system::error_code& error) {
    if (!error && loop->open) poll(loop);
  });
}

void SharedSessions::publish(boost::asio::any_io_executor web, SharedSession session,
                             std::function<void(bool)> done) {
  pool_.run<bool>(
      web, kBudget,
      [session](PgSession& pg) {
        const std::string sql =
            std::string(
                "INSERT INTO \"tbLoginSession\" (\"id\",\"user\",\"role\","
                "\"password_change_required\",\"previous_sign_in\",\"used_ms\","
                "\"ended_ms\") VALUES ($1,$2,$3,$4,$5,") +
            kStoreNow +
            ",0) ON CONFLICT (\"id\") DO UPDATE SET \"user\"=excluded.\"user\","
            "\"role\"=excluded.\"role\",\"password_change_required\"="
            "excluded.\"password_change_required\",\"previous_sign_in\"="
            "excluded.\"previous_sign_in\",\"used_ms\"=excluded.\"used_ms\",\"ended_ms\"=0;";
        return pg
            .exec(sql, {id_text(session.id), session.user, session.role,
                        session.password_change_required ? "1" : "0",
                        std::to_string(session.previous_sign_in)})
            .ok();
      },
      [done = std::move(done)](StoreResult<bool> result) { done(result.ok() && result.value); });
}

void SharedSessions::fetch(boost::asio::any_io_executor web, std::uint64_t id,
                           std::function<void(Found found)> then) {
  struct Row {
    bool answered = false;
    bool known = false;  // the store has (or had, within a day) a session of this id
    std::optional<SharedSession> session;  // when it is live
  };
  const std::int64_t ttl_ms = static_cast<std::int64_t>(ttl_seconds_ * 1000);
  pool_.run<Row>(
      web, kBudget,
      [id, ttl_ms](PgSession& pg) {
        Row row;
        const PgResult result =
            pg.exec(std::string("SELECT \"user\",\"role\",\"password_change_required\","
                                "\"previous_sign_in\",(\"ended_ms\"=0 AND \"used_ms\">") +
                        kStoreNow + "-$2)::int FROM \"tbLoginSession\" WHERE \"id\"=$1;",
                    {id_text(id), std::to_string(ttl_ms)});
        if (!result.ok()) return row;
        row.answered = true;
        if (result.rows.size() == 1 && result.rows[0].size() == 5) {
          const auto& r = result.rows[0];
          row.known = true;
          if (number_of(r[4]) == 1) {
            row.session = SharedSession{id, r[0].value_or(""), r[1].value_or(""),
                                        number_of(r[2]) != 0, number_of(r[3])};
          }
        }
        return row;
      },
      [this, then = std::move(then)](StoreResult<Row> result) {
        if (!result.ok() || !result.value.answered) return then(Found::unreachable);
        if (!result.value.session) return then(result.value.known ? Found::ended : Found::unknown);
        const SharedSession& shared = *result.value.session;
        LoginSession& session = table_.adopt(shared.id, shared.user);
        session.role = shared.role;
        session.password_change_required = shared.password_change_required;
        session.previous_sign_in = shared.previous_sign_in;
        session.shared_noted = LoginSessionTable::steady_seconds();
        then(Found::live);
      });
}

void SharedSessions::end(std::uint64_t id) {
  if (id == 0) return;
  pending_.push_back(Pending{id, {}, 0});
  send_ends();
}

void SharedSessions::end_user(const std::string& user, std::uint64_t keep) {
  pending_.push_back(Pending{0, user, keep});
  send_ends();
}

void SharedSessions::send_ends() {
  if (pending_.empty() || !loop_ || ends_in_flight_) return;
  ends_in_flight_ = true;
  // Every waiting end goes in one job (one job at a time); those the store takes leave the queue.
  std::vector<Pending> batch(pending_.begin(), pending_.end());
  pool_.run<std::size_t>(
      loop_->web, kBudget,
      [batch](PgSession& pg) {
        std::size_t taken = 0;
        for (const Pending& end : batch) {
          const PgResult result =
              end.id != 0
                  ? pg.exec(std::string("UPDATE \"tbLoginSession\" SET \"ended_ms\"=") + kStoreNow +
                                " WHERE \"id\"=$1 AND \"ended_ms\"=0;",
                            {id_text(end.id)})
                  : pg.exec(std::string("UPDATE \"tbLoginSession\" SET \"ended_ms\"=") + kStoreNow +
                                " WHERE \"user\"=$1 AND \"id\"<>$2 AND \"ended_ms\"=0;",
                            {end.user, id_text(end.keep)});
          if (!result.ok()) break;
          ++taken;
        }
        return taken;
      },
      [this, loop = loop_, batch_size = batch.size()](StoreResult<std::size_t> result) {
        if (!loop->open) return;
        ends_in_flight_ = false;
        if (!result.ok()) return;  // sent again after the next poll
        // Ends queued meanwhile stay behind those of this batch.
        const std::size_t taken = std::min(result.value, batch_size);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
      });
}

void SharedSessions::used(LoginSession& session) {
  const double now = LoginSessionTable::steady_seconds();
  if (now - session.shared_noted < 60 || !loop_) return;
  session.shared_noted = now;
  pool_.run<bool>(
      loop_->web, kBudget,
      [id = session.id](PgSession& pg) {
        return pg
            .exec(std::string("UPDATE \"tbLoginSession\" SET \"used_ms\"=") + kStoreNow +
                      " WHERE \"id\"=$1 AND \"ended_ms\"=0;",
                  {id_text(id)})
            .ok();
      },
      [](StoreResult<bool>) {});
}

}  // namespace veltrane
