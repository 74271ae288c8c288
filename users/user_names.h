// The rule for account names, checked by the server before a name is stored: valid UTF-8, no
// control character (C0, DEL or C1), no comma (the delete request separates names with commas).
// Names that differ only in ASCII letter case are the same account (see UserDb::save_user_hash).
#pragma once

#include <string_view>

namespace veltrane {

// True when name may be stored as an account name.
bool is_valid_user_name(std::string_view name);

}  // namespace veltrane
