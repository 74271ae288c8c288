// The three roles of an account (and of an API token), in rising order: each may do everything
// the ones below it may. A viewer reads every page and API that shows the fleet; an operator also
// acts on streams, clients and stream keys; an administrator also manages users, roles, tokens
// and the audit log. The built-in "admin" is always an administrator.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane {

enum class Role : std::uint8_t { viewer = 0, operator_ = 1, administrator = 2 };

// "viewer", "operator", "administrator": the names the store and the API use.
std::string_view role_name(Role role);
// The role of that name; nullopt for any other text.
std::optional<Role> parse_role(std::string_view name);
constexpr bool role_at_least(Role role, Role minimum) {
  return static_cast<std::uint8_t>(role) >= static_cast<std::uint8_t>(minimum);
}
constexpr Role lower_role(Role a, Role b) {
  return role_at_least(a, b) ? b : a;
}

}  // namespace veltrane
