// Fleet-wide admission through the shared store: the claim of a slot, the heartbeat, the expiry
// of silent hubs. Web thread; the statements run in jobs on the pool's threads.
#include "api/shared_admission.h"

#include <sodium.h>

#include <algorithm>
#include <future>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>

#include "api/stream_admission.h"
#include "common/log.h"
#include "common/secret_text.h"
#include "store/pg_pool.h"
#include "streams/stream_registry.h"
#include "users/shared_store.h"
#include "users/stream_key_db.h"

namespace veltrane {

namespace {

// The store's own clock in milliseconds, so that the hubs' clocks never need to agree.
constexpr std::string_view kNowMs = "(extract(epoch from clock_timestamp())*1000)::bigint";

// A slot of this hub's whose publisher the registry no longer shows is released after this long
// (the registry learns of an admitted publisher right after its decision).
constexpr auto kOrphanGrace = std::chrono::seconds(10);
constexpr std::int64_t kOrphanGraceMs = 10'000;

// A PostgreSQL array literal of texts: {"a","b\"c"}.
std::string pg_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// What the job decided; store_ok false when the store failed it.
struct ClaimOutcome {
  bool store_ok = false;
  int status = 403;
  std::string reason;
  std::int64_t key_id = 0;
  int slot = 0;
};

std::string digits(std::int64_t value) {
  return std::to_string(value);
}

// Removes the slots of hubs silent past the bound (of one name, or of all): slots older than
// the bound whose hub has not beaten within it (a slot taken before its hub's first beat is
// safe for the bound's length).
std::string expire_sql(bool one_name) {
  const std::string bound = one_name ? "$2::bigint" : "$1::bigint";
  std::string sql = "DELETE FROM \"tbAdmissionSlot\" s WHERE ";
  if (one_name) sql += "s.\"name\"=$1 AND ";
  sql += "s.\"since_ms\"<" + std::string(kNowMs) + "-" + bound;
  sql +=
      " AND NOT EXISTS (SELECT 1 FROM \"tbAdmissionHub\" h WHERE h.\"hub\"=s.\"hub\" AND "
      "h.\"seen_ms\">=" +
      std::string(kNowMs) + "-" + bound + ")";
  return sql;
}

// Takes the lowest free slot of name up to max; the slot, 0 when none was free, -1 on failure.
int take_slot(PgSession& session, const std::string& name, int max, const std::string& hub,
              const std::string& server, const std::string& client_id, std::int64_t key_id) {
  const std::string sql =
      "INSERT INTO \"tbAdmissionSlot\"(\"name\",\"slot\",\"hub\",\"server\",\"client_id\","
      "\"key_id\",\"since_ms\") SELECT $1,s,$3,$4,$5,$6," +
      std::string(kNowMs) +
      " FROM generate_series(1,$2::int) s WHERE NOT EXISTS (SELECT 1 FROM \"tbAdmissionSlot\" "
      "t WHERE t.\"name\"=$1 AND t.\"slot\"=s) ORDER BY s LIMIT 1 ON CONFLICT DO NOTHING "
      "RETURNING \"slot\"";
  // A race for the same free slot lets one insert win and the others see no row: they look
  // again, at most once per slot.
  for (int attempt = 0; attempt < max; ++attempt) {
    const PgResult taken =
        session.exec(sql, {name, digits(max), hub, server, client_id, digits(key_id)});
    if (!taken.ok()) return -1;
    if (!taken.rows.empty()) return static_cast<int>(taken.first_integer());
    const PgResult count =
        session.exec("SELECT count(*) FROM \"tbAdmissionSlot\" WHERE \"name\"=$1", {name});
    if (!count.ok()) return -1;
    if (count.first_integer() >= max) return 0;
  }
  return 0;
}

}  // namespace

SharedAdmission::SharedAdmission(PgPool& pool, StreamAdmission& admission,
                                 const StreamRegistry& registry, SharedAdmissionSettings settings)
    : pool_(pool), admission_(admission), registry_(registry), settings_(std::move(settings)) {}

SharedAdmission::~SharedAdmission() {
  stop();
}

std::string SharedAdmission::make_hub_id() {
  boost::system::error_code error;
  std::string host = boost::asio::ip::host_name(error);
  if (error || host.empty()) host = "hub";
  unsigned char random[6];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  return host + "-" + hex;
}

void SharedAdmission::start(boost::asio::any_io_executor web) {
  started_on_ = web;
  beat_timer_ = std::make_unique<boost::asio::steady_timer>(web);
  boost::asio::post(web, [this, web, alive = alive_] {
    if (!alive->load()) return;
    web_ = web;
    beat();
  });
}

void SharedAdmission::stop() {
  if (!alive_->exchange(false) || !started_on_) return;
  // The timer goes on the web thread, while its loop still runs (the web server stops after
  // this); a loop that does not answer within the bound is left as it is.
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  boost::asio::post(*started_on_, [this, gone] {
    beat_timer_.reset();
    gone->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
}

void SharedAdmission::schedule_beat() {
  if (!alive_->load() || !beat_timer_) return;
  // Three beats within the bound, so one lost beat never lets the others expire this hub.
  const auto period = std::chrono::milliseconds(
      std::max<std::int64_t>(1000, settings_.hub_expiry_seconds * 1000 / 3));
  beat_timer_->expires_after(period);
  beat_timer_->async_wait([this, alive = alive_](const boost::system::error_code& error) {
    if (!error && alive->load()) beat();
  });
}

void SharedAdmission::beat() {
  if (beating_) return schedule_beat();
  beating_ = true;
  // This hub's slots whose publishers the registry no longer shows are released now.
  const auto now = std::chrono::steady_clock::now();
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (now - it->since > kOrphanGrace && registry_.publishers(it->name) == 0) {
      releasing_.push_back(std::move(*it));
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
  struct Beat {
    bool ok = false;
    std::size_t released = 0;
  };
  pool_.run<Beat>(
      *web_, std::chrono::seconds(3),
      [hub = settings_.hub_id, expiry_ms = digits(settings_.hub_expiry_seconds * 1000),
       claims = claims_, releasing = releasing_](PgSession& session) {
        Beat beat;
        if (!session
                 .exec("INSERT INTO \"tbAdmissionHub\"(\"hub\",\"seen_ms\") VALUES ($1," +
                           std::string(kNowMs) +
                           ") ON CONFLICT (\"hub\") DO UPDATE SET \"seen_ms\"=EXCLUDED.\"seen_ms\"",
                       {hub})
                 .ok())
          return beat;
        // Silent hubs lose their slots; their rows go a while later.
        if (!session.exec(expire_sql(false), {expiry_ms}).ok()) return beat;
        session.exec("DELETE FROM \"tbAdmissionHub\" WHERE \"seen_ms\"<" + std::string(kNowMs) +
                         "-10*$1::bigint",
                     {expiry_ms});
        for (const Claim& gone : releasing) {
          if (!session
                   .exec("DELETE FROM \"tbAdmissionSlot\" WHERE \"name\"=$1 AND \"slot\"=$2 AND "
                         "\"hub\"=$3",
                         {gone.name, digits(gone.slot), hub})
                   .ok())
            return beat;
          ++beat.released;
        }
        // A slot of this hub's that it does not hold (a claim whose answer came too late, or
        // whose connection was dropped after the insert) goes after the grace.
        std::vector<std::string> names, slots;
        for (const Claim& held : claims) {
          names.push_back(held.name);
          slots.push_back(digits(held.slot));
        }
        session.exec("DELETE FROM \"tbAdmissionSlot\" s WHERE s.\"hub\"=$1 AND s.\"since_ms\"<" +
                         std::string(kNowMs) +
                         "-$2::bigint AND NOT EXISTS (SELECT 1 FROM unnest($3::text[],$4::int[]) "
                         "AS c(n,k) WHERE c.n=s.\"name\" AND c.k=s.\"slot\")",
                     {hub, digits(kOrphanGraceMs), pg_array(names), pg_array(slots)});
        // This hub's slots stay taken: after an outage longer than the bound the others removed
        // them, and they come back unless another publisher took the slot meanwhile.
        for (const Claim& held : claims) {
          session.exec(
              "INSERT INTO \"tbAdmissionSlot\"(\"name\",\"slot\",\"hub\",\"server\","
              "\"client_id\",\"key_id\",\"since_ms\") VALUES ($1,$2,$3,$4,$5,$6," +
                  std::string(kNowMs) + ") ON CONFLICT DO NOTHING",
              {held.name, digits(held.slot), hub, held.server, held.client_id,
               digits(held.key_id)});
        }
        beat.ok = true;
        return beat;
      },
      [this, alive = alive_](StoreResult<Beat> result) {
        if (!alive->load()) return;
        beating_ = false;
        if (result.ok()) {
          const std::size_t done = std::min(result.value.released, releasing_.size());
          releasing_.erase(releasing_.begin(), releasing_.begin() + static_cast<long>(done));
        }
        schedule_beat();
      });
}

void SharedAdmission::publish(boost::asio::any_io_executor web, std::string_view name,
                              std::string_view key, std::string_view tcurl,
                              std::string_view client_id, std::string_view addr,
                              std::function<void(const AdmissionDecision&)> then) {
  const auto started = std::chrono::steady_clock::now();
  if (auto decided = admission_.publish_precheck(name, key, tcurl, addr)) {
    then(admission_.record_decision(std::move(*decided), started));
    return;
  }
  AdmissionDecision decision;
  decision.call = "publish";
  decision.name = std::string(name);
  decision.server = media_server_place(tcurl).server;
  // Copied before the call: its arguments may be built in any order, decision moved first.
  std::string server = decision.server;
  pool_.run<ClaimOutcome>(
      web, settings_.budget,
      [name = std::string(name), key = std::string(key), server = std::move(server),
       client_id = std::string(client_id), hub = settings_.hub_id,
       expiry_ms = digits(settings_.hub_expiry_seconds * 1000),
       now = admission_.now()](PgSession& session) {
        ClaimOutcome outcome;
        const auto found = find_shared_stream_key(session, key);
        if (session.statement_failed() || session.link_failed()) return outcome;
        if (found) outcome.key_id = found->id;
        if (const char* refusal = StreamAdmission::key_refusal(found, name, now)) {
          outcome.store_ok = true;
          outcome.reason = refusal;
          return outcome;
        }
        // The slots of hubs silent past the bound do not count.
        if (!session.exec(expire_sql(true), {name, expiry_ms}).ok()) return outcome;
        const int slot = take_slot(session, name, std::max(1, found->max_publishers), hub, server,
                                   client_id, found->id);
        if (slot < 0) return outcome;
        outcome.store_ok = true;
        outcome.slot = slot;
        outcome.status = slot > 0 ? 200 : 403;
        outcome.reason = slot > 0 ? "allowed" : "already live";
        return outcome;
      },
      [this, alive = alive_, decision = std::move(decision), client_id = std::string(client_id),
       started, then = std::move(then)](StoreResult<ClaimOutcome> result) mutable {
        if (!alive->load()) return;
        if (result.ok() && result.value.store_ok) {
          decision.status = result.value.status;
          decision.reason = result.value.reason;
          decision.key_id = result.value.key_id;
          if (result.value.slot > 0) {
            claims_.push_back(Claim{decision.name, result.value.slot, decision.server, client_id,
                                    decision.key_id, std::chrono::steady_clock::now()});
          }
          if (outage_logged_) {
            outage_logged_ = false;
            log_line(LogLevel::notice, LogArea::store,
                     "Stream admission reaches the shared store again.");
          }
        } else {
          ++fallbacks_;
          decision.status = settings_.allow_on_outage ? 200 : 403;
          decision.reason = std::string(kStoreUnavailable);
          if (!outage_logged_) {
            outage_logged_ = true;
            log_line(LogLevel::warning, LogArea::store,
                     "Stream admission could not reach the shared store in time (%s): publishing "
                     "is %s until it answers again (admission_store_outage).",
                     log_safe(result.ok() ? "a statement failed" : result.error).c_str(),
                     settings_.allow_on_outage ? "allowed" : "refused");
          }
        }
        then(admission_.record_decision(std::move(decision), started));
      });
}

void SharedAdmission::released(boost::asio::any_io_executor web, std::string_view name,
                               std::string_view server, std::string_view client_id) {
  std::vector<Claim> gone;
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->name == name && it->client_id == client_id &&
        (server.empty() || it->server == server)) {
      gone.push_back(std::move(*it));
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.empty()) release_claims(std::move(web), std::move(gone));
}

void SharedAdmission::release_claims(boost::asio::any_io_executor web, std::vector<Claim> gone) {
  // At once when the store answers; else the next beats try again.
  pool_.run<bool>(
      web, std::chrono::seconds(2),
      [gone, hub = settings_.hub_id](PgSession& session) {
        for (const Claim& claim : gone) {
          if (!session
                   .exec("DELETE FROM \"tbAdmissionSlot\" WHERE \"name\"=$1 AND \"slot\"=$2 AND "
                         "\"hub\"=$3",
                         {claim.name, std::to_string(claim.slot), hub})
                   .ok())
            return false;
        }
        return true;
      },
      [this, alive = alive_, gone](StoreResult<bool> result) {
        if (!alive->load()) return;
        if (!(result.ok() && result.value)) {
          releasing_.insert(releasing_.end(), gone.begin(), gone.end());
        }
      });
}

}  // namespace veltrane
