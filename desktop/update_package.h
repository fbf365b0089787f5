// The update package on Linux and the installed tree it replaces.
//
// A package is a gzip tarball of the whole install tree as `cmake --install`
// lays it out: `bin/velmarin`, `share/velmarin/...` and the desktop entry and
// icons under `share/applications` and `share/icons`, member names with or
// without a leading "./". Installing unpacks it into a staging folder beside
// the installed tree, refusing any member that could write or point outside
// it (an absolute name, "..", a link leading out, a device or pipe), checks
// that the new `bin/velmarin` is an executable file, and then exchanges the
// two folders in one step, so that a crash at any moment leaves either the
// old or the new program runnable. The old tree stays beside the new one as
// ROOT.previous, the one to return to by hand.
//
// Pure file work on the calling thread; nothing here stops or starts a
// process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace desktop {

// The unpacked package may hold at most this much (a compressed package
// that unpacks without end is refused while unpacking).
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

struct InstallTree {
  std::filesystem::path root;  // the folder holding bin/velmarin and share/velmarin
};

// The installed tree that `executable` (the running program, symbolic links
// resolved) belongs to, when an update can replace it: the program is
// ROOT/bin/velmarin with ROOT/share/velmarin beside it, ROOT holds nothing
// else but the program's desktop entry and icons (share/applications,
// share/icons, every file there named velmarin.*), and the user can write to
// ROOT and to the folder around it. On failure answers the one sentence that
// says why (a build folder, a shared folder, a folder the user cannot write
// to); nothing is changed.
vm::Result<InstallTree> find_install_tree(const std::filesystem::path& executable);

// Unpacks `package` into the existing empty folder `into`. On failure
// answers why, and what was unpacked stays in `into` for the caller to
// remove.
vm::Result<void> unpack_package(std::string_view package, const std::filesystem::path& into);

// A package unpacked and checked in a staging folder beside the tree, on
// disk, waiting to be put in place. Dropping it removes the staging folder.
class StagedTree {
 public:
  StagedTree(InstallTree tree, std::filesystem::path folder) : tree_(std::move(tree)), folder_(std::move(folder)) {}
  StagedTree(StagedTree&& other) noexcept;
  StagedTree& operator=(StagedTree&&) = delete;
  ~StagedTree();

  const InstallTree& tree() const { return tree_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend vm::Result<void> put_in_place(StagedTree& staged);
  InstallTree tree_;
  std::filesystem::path folder_;  // empty once handed over
};

// Unpacks the package into a new staging folder beside the tree (removing
// what an install cut short left there), checks that bin/velmarin is an
// executable file and share/velmarin/resources a folder, and writes it all
// to disk. On failure answers why; the installed tree is untouched.
vm::Result<StagedTree> stage_update(const InstallTree& tree, std::string_view package);

// Exchanges the staged tree with the installed one in one step and keeps the
// old tree as ROOT.previous (an older one there is removed). On failure
// answers why and the installed tree is as it was.
vm::Result<void> put_in_place(StagedTree& staged);

// stage_update, then put_in_place.
vm::Result<void> replace_install_tree(const InstallTree& tree, std::string_view package);

}  // namespace desktop
