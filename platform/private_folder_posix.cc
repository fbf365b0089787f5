/*
 * Lets mkdtemp pick the name and create the folder in one step.
 */
#include "platform/private_folder.h"

#include <stdlib.h>

#include <string>

#include "platform/os_error.h"

namespace vm {

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string folder = (parent / (std::string(prefix) + "XXXXXX")).string();
  // Overwrites the X's in folder itself, which holds the finished path on success.
  if (!::mkdtemp(folder.data())) return fail(last_os_error_text());
  return std::filesystem::path(folder);
}

}  // namespace vm
