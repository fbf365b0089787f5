// The update package on Linux and the installed tree it replaces.
//
// A package is a gzip tarball of the whole install tree as `cmake --install`
// lays it out: `bin/<program>`, `share/<program>/...` (the program's name in lower
// case, ProductNames::program of the configuration) and the desktop entry and
// icons under `share/applications` and `share/icons`, member names with or
// without a leading "./". Installing unpacks it into a staging folder beside
// the installed tree, refusing any member that could write or point outside
// it (an absolute name, "..", a link leading out, a device or pipe) and any
// file outside the program's own places, checks that the new `bin/<program>`
// is an executable file that answers --version with the offered version,
// and then exchanges the two folders in one step.
// The install path holds a whole, runnable tree at every instant: a file
// system that cannot exchange in one step is refused before anything is
// stopped, and a crash at any moment leaves either the old or the new tree
// there. The old tree stays beside the new one as ROOT.previous, the one to
// return to by hand.
//
// Beside ROOT, in the folder around it:
//   .ROOT.update-XXXXXX   a package being unpacked (never swapped)
//   .ROOT.swap-INODE      the staged tree, named for its own inode number,
//                         just before and just after the exchange: once ROOT
//                         has that inode the exchange happened and this name
//                         holds the old tree
//   ROOT.previous         the tree before the last update
//   .ROOT.update.lock     held by the one install at a time
// A start after a crash (finish_interrupted_install) removes what was never
// swapped and moves an old tree that was swapped out to ROOT.previous.
//
// Pure file work on the calling thread; the only process started is the
// staged program, once, asked for its version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_context.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace desktop {

// The unpacked package may hold at most this much (a compressed package
// that unpacks without end is refused while unpacking).
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

struct InstallTree {
  std::filesystem::path root;  // the folder holding bin/<program> and share/<program>
  ProductNames names;          // the program's names: the name of its folders, its name in texts
};

// The program's own places in a tree ROOT, the one rule for the installed
// tree and for a package: ROOT holds bin/, lib/ and share/ and nothing else;
// bin/ holds only <program>; lib/ only the real folder <program>/ (anything
// inside: the web process extension); share/ holds <program>/ (anything inside) and, for
// the desktop entry and icons, the real folders share/applications and
// share/icons, where everything but a folder is named <program>.* (links not
// followed, a link to a folder counting as a file). Answers the first entry
// outside them in name order, relative to ROOT (a foreign folder as its
// first file, or as itself when it holds none), or none; on failure why
// ROOT could not be read.
vm::Result<std::optional<std::filesystem::path>> first_foreign_file(const std::filesystem::path& root,
                                                                    const std::string& program);

// The installed tree of the program `names` that `executable` (the running
// program, symbolic links resolved) belongs to, when an update can replace
// it: the program is ROOT/bin/<program> with ROOT/share/<program> beside it, ROOT
// holds nothing outside the program's own places (first_foreign_file), the
// user can write to ROOT and to the folder around it, and no other account
// can (vm::writable_by_others: such an account could plant the lock or the
// staging names beside the tree first). On failure answers the one sentence
// that says why (a build folder, a shared folder, a folder the user cannot
// write to, one that others can), naming the program; nothing is changed.
vm::Result<InstallTree> find_install_tree(const std::filesystem::path& executable, const ProductNames& names);

// Unpacks `package` into the existing empty folder `into`. On failure
// answers why, and what was unpacked stays in `into` for the caller to
// remove.
vm::Result<void> unpack_package(std::string_view package, const std::filesystem::path& into);

// One install at a time: the right to unpack beside the tree, to swap it
// and to clear what an earlier install left there. Taken before an update
// is downloaded and held until the install has ended; across processes too.
class InstallLock {
 public:
  // Takes it without waiting. Fails with "another update is already being
  // installed" while another install holds it, or with why the lock file
  // cannot be opened.
  static vm::Result<InstallLock> take(const InstallTree& tree);
  const InstallTree& tree() const { return tree_; }

 private:
  InstallLock(InstallTree tree, vm::FileLock lock) : tree_(std::move(tree)), lock_(std::move(lock)) {}
  InstallTree tree_;
  vm::FileLock lock_;
};

// The file-system moves of an install, each one step of the file system.
// The real ones by default; a test puts in one that fails a move or ends
// the process at it.
class FolderMoves {
 public:
  virtual ~FolderMoves() = default;
  // Renames `from` to `to`, which must not exist. On failure the OS text.
  virtual vm::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Exchanges two folders (vm::exchange_folders).
  virtual vm::Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

struct StageOptions {
  // The line the staged bin/<program> must print for --version: the program's
  // name and the offered version, such as "<name> 0.2.0".
  std::string version_answer;
  // How long it may take to answer.
  std::chrono::milliseconds answer_time_limit = std::chrono::seconds(20);
  // Null: the real moves. Must outlive the staged tree.
  const FolderMoves* moves = nullptr;
};

// A package unpacked and checked in a staging folder beside the tree, on
// disk, waiting to be put in place. Dropping it removes the staging folder
// while that still holds the staged tree, never once it holds the old one.
// Lives within the InstallLock it was staged under.
class StagedTree {
 public:
  StagedTree(InstallTree tree, std::filesystem::path folder, const FolderMoves& moves)
      : tree_(std::move(tree)), folder_(std::move(folder)), moves_(&moves) {}
  StagedTree(StagedTree&& other) noexcept;
  StagedTree& operator=(StagedTree&&) = delete;
  ~StagedTree();

  const InstallTree& tree() const { return tree_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend vm::Result<void> put_in_place(StagedTree& staged);
  InstallTree tree_;
  std::filesystem::path folder_;  // empty once handed over
  const FolderMoves* moves_;
};

// Clears what an earlier install that was cut short left beside the tree,
// makes sure the folder there can exchange two folders in one step, unpacks
// the package into a new staging folder, refuses it when it holds anything
// outside the program's own places (first_foreign_file, so that the tree
// it leaves can be updated again), checks that bin/<program> of the
// tree's names is an executable file that answers `--version` with
// `options.version_answer` (within the time limit, exit code 0) and
// share/<program>/resources a
// folder, and writes it all to disk. On failure answers why; the installed
// tree is untouched and nothing staged is left.
vm::Result<StagedTree> stage_update(const InstallLock& lock, std::string_view package, const StageOptions& options);

// Exchanges the staged tree with the installed one in one step and keeps the
// old tree as ROOT.previous (an older one there is removed). On failure
// answers why and the installed tree is as it was. Once the exchange is done
// the update counts as installed: when the old tree cannot be moved to
// ROOT.previous it stays under its swap name for the next start to move.
vm::Result<void> put_in_place(StagedTree& staged);

// stage_update, then put_in_place.
vm::Result<void> replace_install_tree(const InstallLock& lock, std::string_view package, const StageOptions& options);

// What a start does after an install was cut short (a crash, a kill, a
// power cut): a staged tree that was never swapped in is removed, an old
// tree that was swapped out is moved to ROOT.previous. The installed tree
// itself is never touched. On failure answers why; what could not be done
// is tried again at the next start.
vm::Result<void> finish_interrupted_install(const InstallLock& lock, const FolderMoves* moves = nullptr);

}  // namespace desktop
