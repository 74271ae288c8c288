// Fleet-wide admission: with shared_store set and stream_admission on, the publishers of a
// stream name are counted in the shared store, so that a key's max_publishers holds across every
// hub at once. A publisher takes a slot, a row ("name", slot) with 1 <= slot <= max_publishers
// under the table's primary key: two hubs that race for the last slot cannot both insert it, so
// the bound holds without a read-then-write. Each slot names the hub that took it; a hub ends its
// own slots when their publishers end (publish_done, or the registry no longer showing a
// publisher of the name), and every hub writes a heartbeat row; any hub removes the slots of hubs
// silent past shared_store_hub_expiry_seconds, so a hub that died leaves no publisher behind for
// longer than that bound.
//
// The key check and the claim run in one job on the shared store's pool within
// admission_store_budget_ms. When the store did not answer in time (or is unreachable) the
// decision follows admission_store_outage: refused, or allowed without a slot; either way its
// reason is "store unavailable" and it is counted.
//
// Owned by HubApi; used on the web thread (the pool's continuations come back there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class PgPool;
class PgSession;
class StreamAdmission;
class StreamRegistry;
struct AdmissionDecision;
struct StreamKey;

struct SharedAdmissionSettings {
  std::string hub_id;  // this run's name in the live set
  std::chrono::milliseconds budget{200};
  bool allow_on_outage = false;
  std::int64_t hub_expiry_seconds = 15;
};

class SharedAdmission {
 public:
  SharedAdmission(PgPool& pool, StreamAdmission& admission, const StreamRegistry& registry,
                  SharedAdmissionSettings settings);
  ~SharedAdmission();

  // Makes the tables when missing and starts the heartbeat, on the web thread (posted there:
  // the callbacks may already be arriving). start and stop run on the owner's thread; stop
  // drops the timer on the web thread (a bounded wait) and answers nothing more.
  void start(boost::asio::any_io_executor web);
  void stop();

  // The publish decision (recorded in the admission's log), then(decision) on the web thread
  // within the budget.
  // web: the web thread's executor (the reply's).
  void publish(boost::asio::any_io_executor web, std::string_view name, std::string_view key,
               std::string_view tcurl, std::string_view client_id, std::string_view addr,
               std::function<void(const AdmissionDecision&)> then);
  // A publisher ended (publish_done): its slot goes.
  void released(boost::asio::any_io_executor web, std::string_view name, std::string_view server,
                std::string_view client_id);

  // Decisions the outage policy made, by policy ("refuse" or "allow").
  std::uint64_t fallbacks() const { return fallbacks_; }
  bool allow_on_outage() const { return settings_.allow_on_outage; }
  const std::string& hub_id() const { return settings_.hub_id; }

  // A fresh name for this run: "<host>-<random>".
  static std::string make_hub_id();

 private:
  struct Claim {
    std::string name;
    int slot = 0;
    std::string server;
    std::string client_id;
    std::int64_t key_id = 0;
    std::chrono::steady_clock::time_point since;
  };
  void beat();
  void schedule_beat();
  void release_claims(boost::asio::any_io_executor web, std::vector<Claim> gone);

  PgPool& pool_;
  StreamAdmission& admission_;
  const StreamRegistry& registry_;
  SharedAdmissionSettings settings_;
  std::optional<boost::asio::any_io_executor> web_;
  std::unique_ptr<boost::asio::steady_timer> beat_timer_;
  std::optional<boost::asio::any_io_executor> started_on_;  // the owner's copy, for stop()
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool beating_ = false;
  bool outage_logged_ = false;
  std::vector<Claim> claims_;     // this hub's slots
  std::vector<Claim> releasing_;  // ended, not yet removed from the store
  std::uint64_t fallbacks_ = 0;
};

}  // namespace veltrane
