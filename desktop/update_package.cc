#include "desktop/update_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/captured_run.h"
#include "platform/exchange_folders.h"
#include "platform/file_status.h"
#include "platform/move_file.h"
#include "platform/os_error.h"
#include "platform/private_folder.h"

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

// A member's name inside the tree ("./bin/x" and "bin/x" are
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

// The names an install uses beside ROOT (see the header).
struct NamesBeside {
  std::string staging, swap, previous, lock;
};

NamesBeside names_beside(const InstallTree& tree) {
  const std::string name = tree.root.filename().string();
  return {"." + name + ".update-", "." + name + ".swap-", name + ".previous", "." + name + ".update.lock"};
}

const FolderMoves& real_moves() {
  static const FolderMoves moves;
  return moves;
}

vm::Result<fs::path> make_stage_folder(const fs::path& parent, const NamesBeside& names) {
  auto folder = vm::make_private_folder(parent, names.staging);
  if (!folder) return vm::fail("couldn't make a folder for the update in " + parent.string() + ": " + folder.error());
  return folder;
}

// Moves the old tree `old_tree` to ROOT.previous, in place of an older one.
vm::Result<void> keep_as_previous(const fs::path& old_tree, const InstallTree& tree, const FolderMoves& moves) {
  const fs::path previous = tree.root.parent_path() / names_beside(tree).previous;
  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) return vm::fail("couldn't remove " + previous.string() + ": " + vm::os_error_text(ec));
  auto moved = moves.rename(old_tree, previous);
  if (!moved) return vm::fail("couldn't keep the previous program as " + previous.string() + ": " + moved.error());
  return {};
}

// Up to 80 bytes of `text` for a message, anything unprintable as "?".
std::string shown_text(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, 80)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  return shown;
}

// Runs the staged program once with --version, as a start of the new
// program would run it, and checks its one line.
vm::Result<void> check_program_answers(const fs::path& program, const StageOptions& options) {
  const std::string refused = ", so the update was not installed";
  // Contained, so nothing it starts outlives the check, not even a child
  // that left its process group for a session of its own.
  auto run = vm::run_captured(
      {.program = program, .args = {"--version"}, .env_remove = {}, .group = vm::ProcessGroup::Contained},
      {.time_limit = options.answer_time_limit, .output_limit = 4096});
  if (!run) return vm::fail("the update's program could not be started (" + run.error() + ")" + refused);
  if (run->timed_out) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.answer_time_limit).count();
    return vm::fail("the update's program did not answer --version within " + std::to_string(seconds) +
                    (seconds == 1 ? " second" : " seconds") + refused);
  }
  if (run->exit_code != 0)
    return vm::fail("the update's program failed when asked for its version (exit code " +
                    std::to_string(run->exit_code) + ")" + refused);
  std::string_view line = run->out;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line != options.version_answer)
    return vm::fail("the update's program answered \"" + shown_text(line) + "\" instead of \"" +
                    options.version_answer + "\"" + refused);
  return {};
}

// The entries of `dir` in name order, so that what is reported first does
// not depend on the order the file system keeps them in.
vm::Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return vm::fail("couldn't look into " + dir.string() + ": " + vm::os_error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// The first file under `entry` (in name order, links not followed) for which
// `foreign` holds, or none.
template <class Foreign>
vm::Result<std::optional<fs::path>> first_file_under(const fs::directory_entry& entry, const Foreign& foreign) {
  std::error_code ec;
  if (!entry.is_directory(ec) || entry.is_symlink(ec))
    return foreign(entry) ? std::optional<fs::path>(entry.path()) : std::nullopt;
  auto entries = sorted_entries(entry.path());
  if (!entries) return std::move(entries).take_error();
  for (const auto& inner : *entries) {
    auto found = first_file_under(inner, foreign);
    if (!found || *found) return found;
  }
  return std::optional<fs::path>();
}

// What an entry outside the program's places is reported as: its first
// file, or the entry itself when it holds none (an empty folder).
vm::Result<fs::path> reported_as(const fs::directory_entry& entry) {
  auto file = first_file_under(entry, [](const fs::directory_entry&) { return true; });
  if (!file) return std::move(file).take_error();
  return *file ? **file : entry.path();
}

}  // namespace

vm::Result<std::optional<fs::path>> first_foreign_file(const fs::path& root, const std::string& program) {
  auto top = sorted_entries(root);
  if (!top) return std::move(top).take_error();
  auto outside = [&](const fs::directory_entry& entry) -> vm::Result<std::optional<fs::path>> {
    auto shown = reported_as(entry);
    if (!shown) return std::move(shown).take_error();
    return std::optional<fs::path>(shown->lexically_relative(root));
  };
  for (const auto& entry : *top) {
    const auto name = entry.path().filename();
    std::error_code ec;
    if ((name != "bin" && name != "lib" && name != "share") || !entry.is_directory(ec)) return outside(entry);
    auto inner = sorted_entries(entry.path());
    if (!inner) return std::move(inner).take_error();
    for (const auto& item : *inner) {
      const auto item_name = item.path().filename();
      if (name == "bin") {
        if (item_name != program) return outside(item);
        continue;
      }
      if (name == "lib") {
        if (item_name != program || item.is_symlink(ec) || !item.is_directory(ec)) return outside(item);
        continue;
      }
      if (item_name == program) continue;
      // Beside its own folder, share holds the program's desktop entry and
      // icons: real folders, and in them nothing but folders and what is
      // named for the program (a link to a folder counts as a file).
      if ((item_name != "applications" && item_name != "icons") || item.is_symlink(ec) || !item.is_directory(ec))
        return outside(item);
      auto other =
          first_file_under(item, [&program](const fs::directory_entry& file) { return file.path().stem() != program; });
      if (!other) return std::move(other).take_error();
      if (*other) return std::optional<fs::path>(other->value().lexically_relative(root));
    }
  }
  return std::optional<fs::path>();
}

vm::Result<InstallTree> find_install_tree(const fs::path& executable, const ProductNames& names) {
  const fs::path bin = executable.parent_path();
  const fs::path root = bin.parent_path();
  const std::string& program = names.program;
  std::error_code ec;
  if (executable.filename() != program || bin.filename() != "bin" || root.empty() || root == root.root_path() ||
      !fs::is_directory(root / "share" / program / "resources", ec))
    return vm::fail(names.name +
                    " is running from a build folder, not from an installed copy, so it cannot update itself");
  const std::string shared = "the folder " + root.string() + " holds other programs besides " + names.name +
                             ", so an update cannot replace it";
  auto foreign = first_foreign_file(root, program);
  if (!foreign || *foreign) return vm::fail(shared);

  const fs::path parent = root.parent_path();
  for (const auto& dir : {parent, root}) {
    if (!vm::can_change_folder(dir))
      return vm::fail("you cannot write to " + dir.string() + ", so the update cannot be installed there");
  }
  // Another account that can put names beside the tree or in it could take
  // the install's lock or staging names first, or slip its own files in.
  for (const auto& dir : {parent, root}) {
    if (vm::writable_by_others(dir))
      return vm::fail("the folder " + dir.string() + " can be changed by other accounts on this computer, so " +
                      names.name +
                      " does not update itself there (another account could put its own files in the "
                      "update's way)");
  }
  auto root_st = vm::file_status(root);
  if (!root_st) return vm::fail("couldn't look at " + root.string() + ": " + root_st.error());
  auto parent_st = vm::file_status(parent);
  if (!parent_st) return vm::fail("couldn't look at " + parent.string() + ": " + parent_st.error());
  if (root_st->device != parent_st->device)
    return vm::fail("the folder " + root.string() + " is a mount point, so an update cannot replace it");
  return InstallTree{root, names};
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

vm::Result<void> FolderMoves::rename(const fs::path& from, const fs::path& to) const {
  return vm::move_file_no_replace(from, to);
}

vm::Result<void> FolderMoves::exchange(const fs::path& a, const fs::path& b) const {
  return vm::exchange_folders(a, b);
}

vm::Result<InstallLock> InstallLock::take(const InstallTree& tree) {
  const fs::path file = tree.root.parent_path() / names_beside(tree).lock;
  auto lock = vm::try_lock_file(file);
  if (!lock) return vm::fail("couldn't open " + file.string() + " to install the update: " + lock.error());
  if (!*lock) return vm::fail("another update is already being installed");
  return InstallLock(tree, std::move(**lock));
}

StagedTree::StagedTree(StagedTree&& other) noexcept
    : tree_(std::move(other.tree_)), folder_(std::exchange(other.folder_, {})), moves_(other.moves_) {}

StagedTree::~StagedTree() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

vm::Result<StagedTree> stage_update(const InstallLock& lock, std::string_view package, const StageOptions& options) {
  const InstallTree& tree = lock.tree();
  const FolderMoves& moves = options.moves ? *options.moves : real_moves();
  const fs::path parent = tree.root.parent_path();
  const auto names = names_beside(tree);
  // What an install that was cut short left behind; the lock says that no
  // other install is using any of it. What cannot be cleared now is tried
  // again next time and does not stand in this install's way.
  (void)finish_interrupted_install(lock, &moves);

  auto folder = make_stage_folder(parent, names);
  if (!folder) return std::move(folder).take_error();
  StagedTree staged(tree, std::move(folder).value(), moves);
  const fs::path& stage = staged.folder();

  // Where two folders cannot be exchanged in one step, some moment of any
  // swap would leave no program at the install path: refuse before a byte
  // is unpacked or an engine stopped.
  {
    auto probe = make_stage_folder(parent, names);
    if (!probe) return std::move(probe).take_error();
    auto exchanged = moves.exchange(stage, *probe);
    std::error_code ec;
    fs::remove(*probe, ec);
    if (!exchanged)
      return vm::fail("the update cannot be installed in " + tree.root.string() + ": " + exchanged.error());
  }

  if (auto unpacked = unpack_package(package, stage); !unpacked) return std::move(unpacked).take_error();
  const std::string& program = tree.names.program;
  // The package is held to the rule the installed tree is held to: a file
  // anywhere else would be planted among the user's files, and every later
  // update would find the tree shared with another program and refuse.
  auto foreign = first_foreign_file(stage, program);
  if (!foreign) return std::move(foreign).take_error();
  if (*foreign)
    return vm::fail("the update package was refused: it holds " + foreign->value().string() + ", which is not one of " +
                    tree.names.name + "'s own files");
  const fs::path executable = stage / "bin" / program;
  std::error_code ec;
  if (!vm::is_runnable_file(executable))
    return vm::fail(fs::exists(executable, ec) || fs::is_symlink(executable, ec)
                        ? "the update package's bin/" + program + " is not an executable file"
                        : "the update package has no bin/" + program);
  if (!fs::is_directory(stage / "share" / program / "resources", ec))
    return vm::fail("the update package has no share/" + program + "/resources");
  if (auto answered = check_program_answers(executable, options); !answered) return std::move(answered).take_error();

  // The stage folder was made for us alone; the tree keeps the old one's access.
  if (auto root_st = vm::file_status(tree.root)) (void)vm::set_permissions(stage, root_st->permissions);
  if (auto synced = vm::sync_file_system(stage); !synced)
    return vm::fail("couldn't write the update to disk: " + synced.error());
  return staged;
}

vm::Result<void> put_in_place(StagedTree& staged) {
  const fs::path root = staged.tree_.root;
  const fs::path parent = root.parent_path();
  const FolderMoves& moves = *staged.moves_;
  const std::string cannot = "couldn't put the update in place of " + root.string() + ": ";

  // Named for its own inode first, so that a start after a crash can tell
  // by ROOT's inode whether the exchange below happened.
  auto st = vm::file_status(staged.folder_);
  if (!st) return vm::fail(cannot + st.error());
  const fs::path swap = parent / (names_beside(staged.tree_).swap + std::to_string(st->inode));
  if (auto named = moves.rename(staged.folder_, swap); !named) return vm::fail(cannot + named.error());
  staged.folder_ = swap;

  if (auto swapped = moves.exchange(swap, root); !swapped) return vm::fail(cannot + swapped.error());
  // The swap name now holds the old tree: it is no longer ours to remove.
  staged.folder_.clear();
  (void)vm::sync_file_system(parent);
  (void)keep_as_previous(swap, staged.tree_, moves);
  return {};
}

vm::Result<void> replace_install_tree(const InstallLock& lock, std::string_view package, const StageOptions& options) {
  auto staged = stage_update(lock, package, options);
  if (!staged) return std::move(staged).take_error();
  return put_in_place(*staged);
}

vm::Result<void> finish_interrupted_install(const InstallLock& lock, const FolderMoves* moves) {
  const InstallTree& tree = lock.tree();
  const FolderMoves& m = moves ? *moves : real_moves();
  const fs::path parent = tree.root.parent_path();
  const auto names = names_beside(tree);
  auto root_st = vm::file_status(tree.root);
  if (!root_st) return vm::fail("couldn't look at " + tree.root.string() + ": " + root_st.error());

  std::vector<fs::path> staging, swapped_in, never_swapped;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(names.staging, 0) == 0) {
      staging.push_back(it->path());
    } else if (name.rfind(names.swap, 0) == 0) {
      const std::string inode = name.substr(names.swap.size());
      const bool swapped = !inode.empty() && inode.find_first_not_of("0123456789") == std::string::npos &&
                           inode == std::to_string(root_st->inode);
      (swapped ? swapped_in : never_swapped).push_back(it->path());
    }
  }
  if (ec) return vm::fail("couldn't look into " + parent.string() + ": " + vm::os_error_text(ec));

  vm::Result<void> outcome;
  auto remove = [&](const fs::path& path) {
    std::error_code rm_ec;
    fs::remove_all(path, rm_ec);
    if (rm_ec && outcome) outcome = vm::fail("couldn't remove " + path.string() + ": " + vm::os_error_text(rm_ec));
  };
  for (const auto& path : staging) remove(path);
  for (const auto& path : never_swapped) remove(path);
  for (const auto& path : swapped_in)
    if (auto kept = keep_as_previous(path, tree, m); !kept && outcome) outcome = std::move(kept);
  return outcome;
}

}  // namespace desktop
