// The rule for account names, checked by the server before a name is stored: valid UTF-8, no
// control character (C0, DEL or C1), no comma (the delete request separates names with commas),
// no blank at either end, no white space but U+0020, no invisible (default ignorable) or
// bidirectional control character. Names that differ only in ASCII letter case are the same
// account (see UserDb::save_user_hash), and a new name may not look like an existing one: two
// names are look-alikes when their skeletons are equal (NFKC case folding, then the confusable
// mapping of Unicode Technical Standard #39, from the tables in user_name_tables.inc that
// scripts/user-name-tables makes from ICU). Pure; any thread (the web thread's endpoints call it).
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

// True when name may be stored as an account name.
bool is_valid_user_name(std::string_view name);

// The name's skeleton: equal for names a reader cannot tell apart ("admin", "Admin", "ａdmin",
// "аdmin" with a Cyrillic a). name must be valid UTF-8.
std::u32string user_name_skeleton(std::string_view name);

}  // namespace veltrane
