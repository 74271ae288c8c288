// Settings: the file's parser and the environment's overrides.
#include "common/settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace veltrane {

namespace {

// Drops std::isspace characters from both ends, so the '\r' of Windows line ends goes too. The
// cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Only lowercase letters, digits and '_', and at least one; "Mqtt_user" or "mqtt-user" makes the
// line a problem.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// For example, "mqtt_max_inflight" gives "VELTRANE_MQTT_MAX_INFLIGHT".
std::string environment_name(std::string_view key) {
  std::string name = "VELTRANE_";
  for (const char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

SettingsFileContent parse_settings(std::string_view text) {
  SettingsFileContent content;
  // Counts every line, blank and comment lines too, so a problem names the file's own line number.
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may itself contain '='; a '#' after a value stays
    // part of it.
    const std::size_t equals = line.find('=');
    const std::string_view key = trim(line.substr(0, equals));
    if (equals == std::string_view::npos || !valid_key(key)) {
      content.problems.push_back("line " + std::to_string(number) +
                                 " is not \"key = value\" with a lowercase key");
      continue;
    }
    // Assignment, so a later line with the same key replaces the earlier one.
    content.values[std::string(key)] = std::string(trim(line.substr(equals + 1)));
  }
  return content;
}

Settings Settings::load() {
  const char* named = std::getenv(kFileVariable);
  // An empty VELTRANE_CONFIG counts as unset, and the optional default file is read instead.
  if (named != nullptr && *named != '\0') return load(named, true);
  return load(kDefaultFile, false);
}

Settings Settings::load(const std::string& file_path, bool required) {
  Settings settings;
  settings.use_environment_ = true;
  std::ifstream file(file_path, std::ios::binary);
  if (!file && required) {
    log_line(LogLevel::error, LogArea::settings,
             "Settings file %s (named by %s) cannot be read; start-up stopped.", file_path.c_str(),
             kFileVariable);
    // Loading goes on without the file, so the environment still applies; the caller must test
    // failed().
    settings.failed_ = true;
  }
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    SettingsFileContent content = parse_settings(text.str());
    for (const std::string& problem : content.problems) {
      log_line(LogLevel::warning, LogArea::settings, "Settings file %s: %s; ignored",
               file_path.c_str(), problem.c_str());
    }
    for (auto& [key, value] : content.values) {
      settings.sources_[key] = file_path;
      settings.values_[key] = std::move(value);
    }
  }
  // Every key the file names may be overridden; keys only in the environment are looked up
  // when asked for (see text()).
  for (auto& [key, value] : settings.values_) {
    // Only keys the file named are checked here. On a match, sources_ records the variable's name
    // instead of the path.
    if (const char* overriding = std::getenv(environment_name(key).c_str())) {
      value = overriding;
      settings.sources_[key] = environment_name(key);
    }
  }
  return settings;
}

// use_environment_ stays false, so text() never consults the environment.
Settings::Settings(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {
  for (const auto& [key, value] : values_) sources_[key] = "the values given";
}

std::optional<std::string> Settings::text(std::string_view key) const {
  const auto found = values_.find(key);
  if (found != values_.end()) return found->second;
  // Not in the file: the environment may still set it.
  if (!use_environment_) return std::nullopt;
  if (const char* value = std::getenv(environment_name(key).c_str())) return std::string(value);
  return std::nullopt;
}

}  // namespace veltrane
