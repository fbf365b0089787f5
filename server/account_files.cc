/*
 * Looks for account files in two folders and copies a directory tree by recursion. Both searches
 * share one existence test that drops error codes, while the copy hands its first error back as
 * text.
 */
#include "server/account_files.h"

#include <system_error>

#include "platform/os_error.h"
#include "shared/account_names.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path& path) {
  std::error_code ec;
  // The first test looks at the link itself, so a dangling link still counts as present.
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

}  // namespace

std::vector<fs::path> list_account_files(const fs::path& data_dir, const fs::path& app_data_dir) {
  std::vector<fs::path> found;
  for (const std::string& name : account_file_variants(account_base_names()))
    if (something_at(data_dir / name)) found.push_back(data_dir / name);
  for (std::string_view name : {kCredentialsFile, kConfiguredMarker})
    if (something_at(app_data_dir / name)) found.push_back(app_data_dir / name);
  return found;
}

bool credentials_file_present(const fs::path& folder) { return something_at(folder / kCredentialsFile); }

Result<void> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(os_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(os_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (name == "__pycache__" || name == ".DS_Store") continue;
    std::error_code kind_ec;
    // An entry whose type can't be read is tried as a file, leaving copy_file to report any
    // failure.
    bool is_folder = entry.is_directory(kind_ec);  // follows links
    if (is_folder && !kind_ec) {
      Result<void> inner = copy_tree(entry.path(), target / name);
      if (!inner) return inner;
    } else {
      fs::copy_file(entry.path(), target / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(os_error_text(ec));
    }
  }
  // A failed increment makes the iterator equal to end, so the loop stops before its own check;
  // without this one a partial copy would pass for a complete one.
  if (ec) return fail(os_error_text(ec));
  return {};
}

}  // namespace vm
