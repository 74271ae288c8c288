// Settings: the file's parser, the environment's overrides, and typed reads.
#include "common/settings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/text_util.h"

namespace veltrane {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string environment_name(std::string_view key) {
  std::string name = "VELTRANE_";
  for (const char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

SettingsFileContent parse_settings(std::string_view text) {
  SettingsFileContent content;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view key = trim(line.substr(0, equals));
    if (equals == std::string_view::npos || !valid_key(key)) {
      content.problems.push_back("line " + std::to_string(number) +
                                 " is not \"key = value\" with a lowercase key");
      continue;
    }
    content.values[std::string(key)] = std::string(trim(line.substr(equals + 1)));
  }
  return content;
}

Settings Settings::load() {
  const char* named = std::getenv(kFileVariable);
  if (named != nullptr && *named != '\0') return load(named, true);
  return load(kDefaultFile, false);
}

Settings Settings::load(const std::string& file_path, bool required) {
  Settings settings;
  settings.use_environment_ = true;
  std::ifstream file(file_path, std::ios::binary);
  if (!file && required) {
    log_line("Settings file %s (named by %s) cannot be read; start-up stopped.", file_path.c_str(),
             kFileVariable);
    settings.failed_ = true;
  }
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    SettingsFileContent content = parse_settings(text.str());
    for (const std::string& problem : content.problems) {
      log_line("Settings file %s: %s; ignored", file_path.c_str(), problem.c_str());
    }
    for (auto& [key, value] : content.values) {
      settings.sources_[key] = file_path;
      settings.values_[key] = std::move(value);
    }
  }
  // Every key the file names may be overridden; keys only in the environment are looked up
  // when asked for (see text()).
  for (auto& [key, value] : settings.values_) {
    if (const char* overriding = std::getenv(environment_name(key).c_str())) {
      value = overriding;
      settings.sources_[key] = environment_name(key);
    }
  }
  return settings;
}

std::optional<std::string> Settings::text(std::string_view key) const {
  {
    std::lock_guard lock(mutex_);
    asked_.emplace(key);
  }
  const auto found = values_.find(key);
  if (found != values_.end()) return found->second;
  // Not in the file: the environment may still set it.
  if (!use_environment_) return std::nullopt;
  if (const char* value = std::getenv(environment_name(key).c_str())) return std::string(value);
  return std::nullopt;
}

std::int64_t Settings::integer(std::string_view key, std::int64_t fallback, std::int64_t min,
                               std::int64_t max) const {
  const auto value = text(key);
  if (!value) return fallback;
  std::int64_t number = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last || number < min || number > max) {
    if (first_complaint(key)) {
      log_line("Setting %.*s = \"%s\" is not a whole number from %lld to %lld; using %lld",
               static_cast<int>(key.size()), key.data(), value->c_str(),
               static_cast<long long>(min), static_cast<long long>(max),
               static_cast<long long>(fallback));
    }
    return fallback;
  }
  return number;
}

bool Settings::flag(std::string_view key, bool fallback) const {
  const auto value = text(key);
  if (!value) return fallback;
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (ascii_iequals(*value, yes)) return true;
  }
  for (const char* no : {"0", "false", "no", "off"}) {
    if (ascii_iequals(*value, no)) return false;
  }
  if (first_complaint(key)) {
    log_line("Setting %.*s = \"%s\" is not on or off; using %s", static_cast<int>(key.size()),
             key.data(), value->c_str(), fallback ? "on" : "off");
  }
  return fallback;
}

bool Settings::first_complaint(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return complained_.emplace(key).second;
}

void Settings::report_unknown() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, source] : sources_) {
    if (asked_.count(key) == 0) {
      log_line("Setting %s (from %s) is not known; ignored", key.c_str(), source.c_str());
    }
  }
}

std::string data_file_path(const Settings& settings, std::string_view file_name) {
  const auto folder = settings.text("data_dir");
  if (!folder || folder->empty()) return std::string(file_name);
  return (std::filesystem::path(*folder) / file_name).string();
}

}  // namespace veltrane
