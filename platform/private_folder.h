// A new folder of this user's alone, with a name no other name in its parent
// has: for work that must not meet what anyone else put there (an update's
// unpacked tree). Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace vm {

// Creates the folder `prefix` followed by six characters the system picks to
// make the name new, in `parent`, with permissions 0700, and answers its
// path; nothing already there is used or changed. On failure answers the OS
// text.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace vm
