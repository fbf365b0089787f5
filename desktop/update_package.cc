#include "desktop/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/exchange_folders.h"
#include "platform/os_error.h"

namespace desktop {
namespace fs = std::filesystem;
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A member's name inside the tree ("./bin/velmarin" and "bin/velmarin" are
// the same), or why it cannot be one. An empty name is the tree's own folder.
vm::Result<std::string> member_path(std::string_view name) {
  const std::string shown(name);
  if (!name.empty() && name.front() == '/') return vm::fail("an absolute path (" + shown + ")");
  while (name.substr(0, 2) == "./") {
    name.remove_prefix(2);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  }
  if (name == ".") return std::string();
  std::string path;
  for (auto part : components(name)) {
    if (part == "..") return vm::fail("a path that climbs out with \"..\" (" + shown + ")");
    if (part == ".") continue;
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Whether a symbolic link at `member` with `target` stays inside the tree,
// read without following other links (those are checked once unpacked).
bool link_stays_inside(const std::string& member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto depth = static_cast<long>(components(member).size()) - 1;
  for (auto part : components(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.lexically_normal().string();
  auto r = root.lexically_normal().string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

vm::Result<InstallTree> find_install_tree(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path root = bin.parent_path();
  std::error_code ec;
  if (executable.filename() != "velmarin" || bin.filename() != "bin" || root.empty() || root == root.root_path() ||
      !fs::is_directory(root / "share" / "velmarin" / "resources", ec))
    return vm::fail("Velmarin is running from a build folder, not from an installed copy, so it cannot update itself");

  const fs::path shared_text = root;
  auto only = [&](const fs::path& dir, std::string_view allowed) {
    std::error_code iter_ec;
    for (fs::directory_iterator it(dir, iter_ec), end; !iter_ec && it != end; it.increment(iter_ec))
      if (it->path().filename() != allowed) return false;
    return !iter_ec;
  };
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name != "bin" && name != "share")
      return vm::fail("the folder " + root.string() + " holds other programs besides Velmarin, so an update cannot replace it");
  }
  // Beside its own folder, share holds the program's desktop entry and icons
  // (share/applications, share/icons), and nothing of another program's.
  auto own_files_only = [](const fs::path& dir) {
    std::error_code walk_ec;
    for (fs::recursive_directory_iterator it(dir, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec))
      if (!it->is_directory(walk_ec) && it->path().stem() != "velmarin") return false;
    return !walk_ec;
  };
  bool share_is_own = true;
  for (fs::directory_iterator it(root / "share", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == "velmarin") continue;
    if ((name != "applications" && name != "icons") || it->is_symlink() || !own_files_only(it->path()))
      share_is_own = false;
  }
  if (ec || !only(bin, "velmarin") || !share_is_own)
    return vm::fail("the folder " + root.string() + " holds other programs besides Velmarin, so an update cannot replace it");

  const fs::path parent = root.parent_path();
  for (const auto& dir : {parent, root}) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      return vm::fail("you cannot write to " + dir.string() + ", so the update cannot be installed there");
  }
  struct stat root_st {}, parent_st {};
  if (::stat(root.c_str(), &root_st) != 0 || ::stat(parent.c_str(), &parent_st) != 0)
    return vm::fail("couldn't look at " + root.string() + ": " + vm::last_os_error_text());
  if (root_st.st_dev != parent_st.st_dev)
    return vm::fail("the folder " + root.string() + " is a mount point, so an update cannot replace it");
  return InstallTree{root};
}

vm::Result<void> unpack_package(std::string_view package, const fs::path& into) {
  std::error_code ec;
  // Links in the folders above must not count as links inside the package.
  const fs::path root = fs::canonical(into, ec);
  if (ec) return vm::fail("couldn't open " + into.string() + ": " + vm::os_error_text(ec));

  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return vm::fail("the update package could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return vm::fail("the update package is not a gzip tarball (" + archive_text(in.get()) + ")");

  const std::string refused = "the update package was refused: it holds ";
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return vm::fail("the update package is not a readable gzip tarball (" + archive_text(in.get()) + ")");

    const char* raw_name = archive_entry_pathname(entry);
    auto rel = member_path(raw_name ? raw_name : "");
    if (!rel) return vm::fail(refused + rel.error());
    if (rel->empty()) continue;
    const std::string shown = raw_name;
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink) {
      auto target = member_path(hardlink);
      if (!target || target->empty()) return vm::fail(refused + "a hard link that points outside (" + shown + ")");
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target))
        return vm::fail(refused + "a link that points outside the program's folder (" + shown + ")");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return vm::fail(refused + "a device or pipe (" + shown + ")");
    }
    if (type == AE_IFREG) {
      unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (unpacked > kMaxUnpackedBytes) return vm::fail("the update package unpacks to more than 4 GiB");
    }
    // No set-id bits and nothing writable by others, whatever the package says.
    if (type != AE_IFLNK) archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (root / *rel).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return vm::fail("couldn't unpack " + shown + " from the update package: " + archive_text(out.get()));
    if (type == AE_IFREG && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK)
          return vm::fail("the update package is not a readable gzip tarball (" + archive_text(in.get()) + ")");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return vm::fail("couldn't unpack " + shown + " from the update package: " + archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return vm::fail("couldn't unpack " + shown + " from the update package: " + archive_text(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return vm::fail("couldn't unpack the update package: " + archive_text(out.get()));

  // Every link, followed as the system will follow it, stays inside.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code link_ec;
    auto resolved = fs::weakly_canonical(it->path(), link_ec);
    if (link_ec || !inside(resolved, root))
      return vm::fail(refused + "a link that points outside the program's folder (" +
                      it->path().lexically_relative(root).string() + ")");
  }
  if (ec) return vm::fail("couldn't check the unpacked update: " + vm::os_error_text(ec));
  return {};
}

StagedTree::StagedTree(StagedTree&& other) noexcept
    : tree_(std::move(other.tree_)), folder_(std::exchange(other.folder_, {})) {}

StagedTree::~StagedTree() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

vm::Result<StagedTree> stage_update(const InstallTree& tree, std::string_view package) {
  const fs::path parent = tree.root.parent_path();
  const std::string stage_prefix = "." + tree.root.filename().string() + ".update-";
  std::error_code ec;
  // What an install that was cut short left behind.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(stage_prefix, 0) == 0) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
    }
  }

  std::string folder = (parent / (stage_prefix + "XXXXXX")).string();
  if (!::mkdtemp(folder.data()))
    return vm::fail("couldn't make a folder for the update beside " + tree.root.string() + ": " +
                    vm::last_os_error_text());
  StagedTree staged(tree, folder);
  const fs::path& stage = staged.folder();

  if (auto unpacked = unpack_package(package, stage); !unpacked) return std::move(unpacked).take_error();
  const fs::path program = stage / "bin" / "velmarin";
  if (!is_executable_file(program))
    return vm::fail(fs::exists(program, ec) || fs::is_symlink(program, ec)
                        ? "the update package's bin/velmarin is not an executable file"
                        : "the update package has no bin/velmarin");
  if (!fs::is_directory(stage / "share" / "velmarin" / "resources", ec))
    return vm::fail("the update package has no share/velmarin/resources");

  // mkdtemp made the folder for us alone; the tree keeps the old one's access.
  struct stat root_st {};
  if (::stat(tree.root.c_str(), &root_st) == 0) ::chmod(stage.c_str(), root_st.st_mode & 07777);
  if (auto synced = vm::sync_file_system(stage); !synced)
    return vm::fail("couldn't write the update to disk: " + synced.error());
  return staged;
}

vm::Result<void> put_in_place(StagedTree& staged) {
  const fs::path root = staged.tree_.root;
  const fs::path parent = root.parent_path();
  if (auto swapped = vm::exchange_folders(staged.folder_, root); !swapped)
    return vm::fail("couldn't put the update in place of " + root.string() + ": " + swapped.error());
  (void)vm::sync_file_system(parent);

  // The staging folder now holds the old tree: keep it as the one to return to.
  const fs::path old_tree = std::exchange(staged.folder_, {});
  const fs::path previous = parent / (root.filename().string() + ".previous");
  std::error_code ec;
  fs::remove_all(previous, ec);
  fs::rename(old_tree, previous, ec);
  return {};
}

vm::Result<void> replace_install_tree(const InstallTree& tree, std::string_view package) {
  auto staged = stage_update(tree, package);
  if (!staged) return std::move(staged).take_error();
  return put_in_place(*staged);
}

}  // namespace desktop
