// ctest labels: postgres threads
// The shared store's connection pool against a real PostgreSQL 15 (tests/support/postgres-server):
// jobs come back on the caller's executor, each answered exactly once within its budget; a
// statement that outlives its budget costs its connection, never the caller's thread; the store
// stopped and started again is met with quick refusals and a reconnect by itself; a connection
// string with a password is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "store/pg_pool.h"
#include "tests/support/postgres_suite.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PostgresServer;
using testing_support::wait_until;
using veltrane::PgPool;
using veltrane::PgResult;
using veltrane::PgSession;
using veltrane::StoreResult;
using veltrane::StoreStatus;
using Clock = std::chrono::steady_clock;

// The caller: one thread running an io_context, as the web thread does.
class CallerThread {
 public:
  CallerThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~CallerThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// One job's answer, as the caller saw it.
struct Answer {
  std::atomic<int> calls{0};
  std::atomic<bool> on_caller{false};
  StoreStatus status = StoreStatus::ok;
  std::string value;
  Clock::duration took{};
};

// Runs sql on the pool within budget; the first column of the first row, or the error.
void ask(PgPool& pool, CallerThread& caller, const std::string& sql, Clock::duration budget,
         Answer& answer) {
  const auto started = Clock::now();
  pool.run<std::string>(
      caller.executor(), budget,
      [sql](PgSession& session) {
        const PgResult result = session.exec(sql);
        if (!result.ok()) return "error " + result.sqlstate;
        return result.rows.empty() || !result.rows[0][0] ? std::string() : *result.rows[0][0];
      },
      [&answer, &caller, started](StoreResult<std::string> result) {
        answer.status = result.status;
        answer.value = result.value;
        answer.took = Clock::now() - started;
        answer.on_caller = std::this_thread::get_id() == caller.id();
        answer.calls.fetch_add(1);
      });
}

class SharedStorePool : public testing_support::PostgresSuite {};

TEST_F(SharedStorePool, JobsRunConcurrentlyAndComeBackOnTheCallersThread) {
  PgPool pool({server_->conninfo(), 4});
  pool.start();
  ASSERT_TRUE(pool.wait_connected(20s));
  CallerThread caller;
  ASSERT_TRUE(server_->psql("CREATE TABLE counted (n integer)").empty());

  // 200 jobs at once over 4 connections; each sleeps 10 ms, so they overlap.
  constexpr int kJobs = 200;
  std::vector<Answer> answers(kJobs);
  const auto started = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    ask(pool, caller,
        "INSERT INTO counted VALUES (" + std::to_string(i) +
            ") RETURNING (SELECT 'done' FROM pg_sleep(0.01))",
        10s, answers[i]);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        for (const Answer& answer : answers) {
          if (answer.calls == 0) return false;
        }
        return true;
      },
      60s));
  const auto took = Clock::now() - started;
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.on_caller);
    EXPECT_EQ(answer.status, StoreStatus::ok);
    EXPECT_EQ(answer.value, "done");
  }
  EXPECT_EQ(server_->psql("SELECT count(DISTINCT n) FROM counted"), std::to_string(kJobs));
  // One connection alone would need 2 s.
  EXPECT_LT(took, 1900ms) << "the jobs did not overlap";

  const auto health = pool.health();
  EXPECT_EQ(health.connections, 4);
  EXPECT_EQ(health.connected, 4);
  EXPECT_EQ(health.jobs, static_cast<std::uint64_t>(kJobs));
  std::uint64_t counted = 0;
  for (auto count : health.latency_counts) counted += count;
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kJobs));
  EXPECT_EQ(health.errors, 0u);
}

TEST_F(SharedStorePool, AStatementPastItsBudgetCostsItsConnectionNotTheCaller) {
  PgPool pool({server_->conninfo(), 1});
  pool.start();
  ASSERT_TRUE(pool.wait_connected(20s));
  CallerThread caller;

  Answer slow;
  ask(pool, caller, "SELECT 'late' FROM pg_sleep(5)", 200ms, slow);
  ASSERT_TRUE(wait_until([&] { return slow.calls > 0; }, 10s));
  EXPECT_EQ(slow.status, StoreStatus::timed_out);
  EXPECT_LT(slow.took, 1500ms);

  // The one connection was dropped and is made again; the next job is served.
  Answer next;
  ASSERT_TRUE(wait_until(
      [&] {
        Answer probe;
        ask(pool, caller, "SELECT 'again'", 5s, probe);
        if (!wait_until([&] { return probe.calls > 0; }, 10s)) return false;
        next.status = probe.status;
        next.value = probe.value;
        return probe.status == StoreStatus::ok;
      },
      20s));
  EXPECT_EQ(next.value, "again");
  EXPECT_EQ(slow.calls, 1) << "a late result was delivered after the timeout";
  const auto health = pool.health();
  EXPECT_GE(health.timeouts, 1u);
  EXPECT_GE(health.reconnects, 1u);
}

TEST_F(SharedStorePool, AnSqlErrorIsReportedAndAnOpenTransactionRolledBack) {
  PgPool pool({server_->conninfo(), 1});
  pool.start();
  ASSERT_TRUE(pool.wait_connected(20s));
  CallerThread caller;

  struct Case {
    std::string sql;
    std::string expect;
  };
  const Case cases[] = {
      {"SELECT no_such_column FROM pg_class", "error 42703"},
      {"SELECT 1/0", "error 22012"},
      // Left open by the job: the pool rolls it back, the next job starts outside it.
      {"BEGIN; CREATE TABLE left_open (n integer)", ""},
      {"SELECT to_regclass('left_open') IS NULL", "t"},
      {"SELECT 'fine'", "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Answer answer;
    ask(pool, caller, c.sql, 5s, answer);
    ASSERT_TRUE(wait_until([&] { return answer.calls > 0; }, 10s));
    EXPECT_EQ(answer.status, StoreStatus::ok);  // the job ran; its statement's outcome is its own
    EXPECT_EQ(answer.value, c.expect);
  }
  EXPECT_EQ(pool.health().errors, 2u);
}

TEST_F(SharedStorePool, TheStoreStoppedIsMetWithQuickAnswersAndAReconnectByItself) {
  PgPool pool({server_->conninfo(), 3});
  pool.start();
  ASSERT_TRUE(pool.wait_connected(20s));
  ASSERT_TRUE(wait_until([&] { return pool.health().connected == 3; }, 20s));
  CallerThread caller;

  ASSERT_TRUE(server_->stop());
  // Every job is answered within its budget (the first ones may meet the lost link, the later
  // ones no connection at all), none succeeds, none hangs.
  std::map<StoreStatus, int> seen;
  for (int i = 0; i < 30; ++i) {
    Answer answer;
    ask(pool, caller, "SELECT 'up'", 300ms, answer);
    ASSERT_TRUE(wait_until([&] { return answer.calls > 0; }, 5s));
    EXPECT_NE(answer.status, StoreStatus::ok);
    EXPECT_LT(answer.took, 2s);
    ++seen[answer.status];
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(seen[StoreStatus::unavailable], 0);
  EXPECT_EQ(pool.health().connected, 0);

  ASSERT_TRUE(server_->start_again()) << server_->error();
  // Without a job: the threads reconnect by themselves.
  EXPECT_TRUE(wait_until([&] { return pool.health().connected == 3; }, 20s));
  Answer answer;
  ask(pool, caller, "SELECT 'up'", 5s, answer);
  ASSERT_TRUE(wait_until([&] { return answer.calls > 0; }, 10s));
  EXPECT_EQ(answer.status, StoreStatus::ok);
  EXPECT_EQ(answer.value, "up");
}

TEST(SharedStoreSetting, AConnectionStringWithAPasswordIsRefused) {
  struct Case {
    std::string conninfo;
    bool refused;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=5 dbname=x user=u passfile=/etc/veltrane/pgpass", false},
      {"postgresql://u@db.example:5433/veltrane?sslmode=require", false},
      {"host=127.0.0.1 user=u password=secret", true},
      {"host=127.0.0.1 user=u password=''", false},
      {"postgresql://u:secret@db.example/veltrane", true},
      {"postgresql://db.example/veltrane?password=secret", true},
      {"host=127.0.0.1 'unterminated", true},
      {"postgresql://[::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const char* problem = veltrane::shared_store_problem(c.conninfo);
    EXPECT_EQ(problem != nullptr, c.refused) << (problem ? problem : "");
    if (problem != nullptr) EXPECT_EQ(std::string(problem).find("secret"), std::string::npos);
  }
  EXPECT_EQ(veltrane::shared_store_label("host=db.example port=5433 dbname=veltrane user=u"),
            "db.example:5433/veltrane");
}

}  // namespace
