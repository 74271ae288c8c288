// Operator settings beyond the command line, whose meaning stays fixed. They are read once at
// start-up from one file, one "key = value" per line, "#" starting a comment line: the file the
// environment variable VELTRANE_CONFIG names (it must be readable), else the optional file
// "veltrane.conf" in the current folder (in service mode the executable's folder). An
// environment variable VELTRANE_<KEY in upper case> overrides the file's value of that key. Keys
// are lowercase words joined by "_", such as "mqtt_max_subscriptions_per_client".
//
// Built on the main thread before anything starts and then only read, so any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

struct SettingsFileContent {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> problems;  // one text per line that could not be read
};

// Reads the file's text: blanks around keys and values are dropped; a later line wins.
SettingsFileContent parse_settings(std::string_view text);

class Settings {
 public:
  Settings() = default;
  Settings(Settings&& other) noexcept
      : values_(std::move(other.values_)),
        sources_(std::move(other.sources_)),
        use_environment_(other.use_environment_),
        failed_(other.failed_) {}
  Settings& operator=(Settings&& other) noexcept {
    values_ = std::move(other.values_);
    sources_ = std::move(other.sources_);
    use_environment_ = other.use_environment_;
    failed_ = other.failed_;
    return *this;
  }
  // The file VELTRANE_CONFIG names, else kDefaultFile (missing is fine), with the environment's
  // overrides; problems are printed. A named file that cannot be read prints one line and
  // leaves failed() true: start-up stops rather than run without the operator's settings.
  static Settings load();
  // The file at file_path; missing is fine unless required.
  static Settings load(const std::string& file_path, bool required);
  static constexpr const char* kDefaultFile = "veltrane.conf";
  static constexpr const char* kFileVariable = "VELTRANE_CONFIG";
  bool failed() const { return failed_; }
  // For tests: exactly these values, no file and no environment.
  explicit Settings(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}

  // The value of key, or nullopt when it is not set.
  std::optional<std::string> text(std::string_view key) const;
  // The value as a whole number within [min, max]; fallback when unset. A value that is not a
  // number or lies outside the range prints one line (once per key, however often it is read)
  // and gives fallback.
  std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t min,
                       std::int64_t max) const;
  // "1", "true", "yes", "on" or "0", "false", "no", "off" (any letter case); fallback otherwise,
  // printed once per key.
  bool flag(std::string_view key, bool fallback) const;

  // Prints one line for each key that was set but never asked for (a typo, a retired key).
  void report_unknown() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> sources_;  // key -> where it came from
  bool use_environment_ = false;
  bool failed_ = false;
  mutable std::mutex mutex_;
  mutable std::set<std::string, std::less<>> asked_;
  mutable std::set<std::string, std::less<>> complained_;  // keys whose bad value was printed

  // True the first time a bad value of key is reported: several parts may read the same key.
  bool first_complaint(std::string_view key) const;
};

// The path of a file the hub keeps (data.db): in the folder the setting data_dir names, else
// the file name alone (the working folder).
std::string data_file_path(const Settings& settings, std::string_view file_name);

}  // namespace veltrane
