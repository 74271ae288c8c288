// Role names.
#include "users/roles.h"

namespace veltrane {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::viewer:
      return "viewer";
    case Role::operator_:
      return "operator";
    case Role::administrator:
      return "administrator";
  }
  // Reached only by a value outside the three enumerators, which then reads as viewer.
  return "viewer";
}

std::optional<Role> parse_role(std::string_view name) {
  for (const Role role : {Role::viewer, Role::operator_, Role::administrator}) {
    // Case-sensitive: "Operator" or "operator_" gives nullopt.
    if (name == role_name(role)) return role;
  }
  return std::nullopt;
}

}  // namespace veltrane
