// The settings table: one row per setting the hub knows, with its name (the key of veltrane.conf
// and, in upper case after VELTRANE_, of the environment), its type and bounds, its default as
// veltrane.conf writes it, its meaning, and the field of HubSettings it fills. Nothing else
// names a key: a part receives its struct of HubSettings.
//
// read_hub_settings reads the table once at start-up, on the main thread: a key the table does
// not know, or a value that is not of its row's type or lies outside its bounds, stops start-up
// at once with one line that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/hub_settings.h"

namespace veltrane {

class Settings;

// Where a row's value goes: a field of HubSettings of the row's type.
using SettingTarget =
    std::variant<std::int64_t& (*)(HubSettings&), std::optional<std::int64_t>& (*)(HubSettings&),
                 bool& (*)(HubSettings&), std::string& (*)(HubSettings&),
                 std::optional<std::string>& (*)(HubSettings&)>;

struct SettingRow {
  std::string_view name;
  // As veltrane.conf writes it ("1024", "on", "./www"); empty: unset (an optional field stays
  // empty, a text is empty) or, where the meaning says so, worked out by the part that uses it.
  std::string_view fallback;
  // For whole numbers: the range a value must lie in.
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view meaning;
  SettingTarget target;
  // For texts that must follow a rule: nullptr when the value is fine, else what is wrong.
  const char* (*check)(std::string_view value) = nullptr;
};

std::span<const SettingRow> setting_table();
// The row of that name, or nullptr.
const SettingRow* find_setting(std::string_view name);

// Every row's value from source (the file and the environment) or its default; nullopt after
// printing the one line that names the first unknown key or bad value.
std::optional<HubSettings> read_hub_settings(const Settings& source);

}  // namespace veltrane
