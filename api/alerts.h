// Alerts: conditions an operator wants to hear about, judged from the facts of each history
// sample. A rule whose condition starts to hold opens an alert (state firing, its start time and
// a message); once it no longer holds the alert is resolved and moves to the history, which keeps
// the last kHistoryCapacity resolved alerts. The rules and their bounds come from the settings
// (AlertRules::from_settings); each can be turned off. Pure: no clock, no I/O; owned by
// HubMonitor on the web thread, which publishes each change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

struct MonitorSettings;

struct AlertRules {
  bool media_server_unreachable = true;
  bool stream_stale = true;
  std::uint64_t publisher_backlog = 1000;  // events waiting for the broker; 0: off
  double publisher_down_seconds = 30;      // without a broker connection; 0: off
  double refusals_per_minute = 20;         // admission refusals; 0: off
  double broker_drops_per_minute = 1;      // messages the broker dropped; 0: off
  std::uint64_t spool_percent = 80;        // of the spool's byte bound; 0: off
  std::uint64_t disk_free_mb = 1024;       // free space on the data folder's disk; 0: off

  // The alert_* settings (see docs/OPERATING.md).
  static AlertRules from_settings(const MonitorSettings& settings);
};

// What one sample saw.
struct AlertFacts {
  std::vector<std::string> unreachable_servers;  // ids, with their poll errors
  std::vector<std::string> unreachable_errors;
  std::vector<std::string> stale_streams;  // names of streams stale somewhere
  std::uint64_t publisher_backlog = 0;
  double publisher_down_seconds = 0;  // 0 while connected
  double refusals_last_minute = 0;
  double broker_drops_last_minute = 0;
  bool spooled = false;
  std::uint64_t spool_bytes = 0;
  std::uint64_t spool_max_bytes = 0;
  std::optional<std::uint64_t> disk_free_bytes;  // unknown when the disk cannot be asked
};

struct Alert {
  std::uint64_t id = 0;  // 1, 2, ... in the order they fired
  std::string rule;      // "media_server_unreachable", ...
  std::string subject;   // the media server for its rule, else empty
  std::string message;   // one sentence for the operator
  double started = 0;    // seconds since 1970
  double resolved = 0;   // 0 while firing
  bool firing() const { return resolved == 0; }
};

// {"id":..,"rule":..,"subject":..,"state":"firing"|"resolved","started":..,"resolved":..,
// "message":..}: the payload of a change and an element of the lists.
std::string alert_json(const Alert& alert);

class AlertBook {
 public:
  static constexpr std::size_t kMaxFiring = 100;  // alerts open at once, at most
  static constexpr std::size_t kHistoryCapacity = 200;
  static constexpr std::size_t kStreamsNamed = 5;  // in the stale streams' message

  explicit AlertBook(AlertRules rules) : rules_(rules) {}
  const AlertRules& rules() const { return rules_; }

  // Judges every rule; returns the alerts that fired or resolved now, in that order.
  std::vector<Alert> evaluate(const AlertFacts& facts, double now);

  // Oldest first.
  const std::vector<Alert>& firing() const { return firing_; }
  const std::deque<Alert>& history() const { return history_; }
  // Alerts ever fired, by rule.
  const std::map<std::string, std::uint64_t, std::less<>>& fired_by_rule() const { return fired_; }
  // {"firing":[...oldest first],"history":[...newest first]}
  std::string json() const;

  // Every rule's name, in a fixed order (for /metrics).
  static const std::vector<std::string_view>& rule_names();

 private:
  struct Condition {
    std::string rule, subject, message;
  };
  std::vector<Condition> conditions(const AlertFacts& facts) const;

  AlertRules rules_;
  std::uint64_t next_id_ = 1;
  std::vector<Alert> firing_;
  std::deque<Alert> history_;
  std::map<std::string, std::uint64_t, std::less<>> fired_;
};

}  // namespace veltrane
