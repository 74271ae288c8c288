// The source of the operator's settings beyond the command line, whose meaning stays fixed: the
// raw "key = value" text. read_hub_settings (common/setting_table.h) turns it into typed values,
// once, at start-up. They come from one file, one "key = value" per line, "#" starting a comment
// line: the file the environment variable VELTRANE_CONFIG names (it must be readable), else the
// optional file "veltrane.conf" in the current folder (in service mode the executable's folder). An
// environment variable VELTRANE_<KEY in upper case> overrides the file's value of that key. Keys
// are lowercase words joined by "_", such as "mqtt_max_subscriptions_per_client".
//
// Built on the main thread before anything starts and then only read, so any thread may read it.
#pragma once

#include <map>
#include <optional>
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
  explicit Settings(std::map<std::string, std::string, std::less<>> values);

  // The value of key, or nullopt when it is not set.
  std::optional<std::string> text(std::string_view key) const;
  // Every key the file (or the values given) set, with where it came from.
  const std::map<std::string, std::string, std::less<>>& sources() const { return sources_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> sources_;  // key -> where it came from
  bool use_environment_ = false;
  bool failed_ = false;
};

}  // namespace veltrane
