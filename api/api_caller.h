// Who is calling an API route, once the authorisation guard has let them in: the user, the role
// the request acts with, and how they proved it (a login session's cookie or an API token). A
// token acts with the lower of its own role and its user's present one.
//
// Made on the web thread for one request.
#pragma once

#include <cstdint>
#include <string>

#include "users/roles.h"

namespace veltrane {

struct ApiCaller {
  std::string user;
  Role role = Role::viewer;
  std::uint64_t session_id = 0;  // signed in with a login session
  std::int64_t token_id = 0;     // or calling with an API token

  // The audit log's actor: the user, or "token <id> of <user>".
  std::string actor() const {
    return token_id == 0 ? user : "token " + std::to_string(token_id) + " of " + user;
  }
};

}  // namespace veltrane
