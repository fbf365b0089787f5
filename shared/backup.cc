/*
 * Looks for an unused backup name, then moves the file there without replacing, so a name taken in
 * between makes the move fail.
 */
#include "shared/backup.h"

#include <string>
#include <system_error>

#include "platform/move_file.h"

namespace vm {

Result<std::filesystem::path> move_to_backup(const std::filesystem::path& file, std::uint64_t stamp) {
  const std::string base = file.string() + ".bak-" + std::to_string(stamp);
  std::filesystem::path target = base;
  for (int n = 1; n < 100; ++n) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as a taken name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) break;
    target = base + "." + std::to_string(n);
  }
  if (Result<void> moved = move_file_no_replace(file, target); !moved) return std::move(moved).take_error();
  return target;
}

}  // namespace vm
