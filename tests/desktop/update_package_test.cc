// The whole-program package: finding the installed tree, unpacking real
// tarballs (also hostile ones) and replacing the tree in one step.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "desktop/update_package.h"
#include "platform/captured_run.h"
#include "platform/exchange_folders.h"
#include "tests/desktop/update_fixture.h"
#include "tests/support/started_process.h"
#include "tests/support/wait.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vm::testing::make_install_tree;
using vm::testing::program_names;
using vm::testing::program_script;
using vm::testing::PublishOptions;
using vm::testing::read_text;
using vm::testing::snapshot;
using vm::testing::TempDir;
using vm::testing::UpdateServer;
using vm::testing::write_text;

// Runs `check` as an unprivileged user when the test runs as root (root may
// write anywhere, so a folder's permissions would not count).
template <class F>
std::string as_ordinary_user(F check) {
  if (::geteuid() != 0) return check();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? check() : "setuid failed";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string error_of(const vm::Result<InstallTree>& r) { return r ? "ok:" + r->root.string() : r.error(); }

TEST(InstallTree, OnlyAnInstalledTreeOfItsOwnThatTheUserCanWrite) {
  TempDir dir;
  const fs::path root = dir / "opt/velmarin";
  make_install_tree(root, "old");
  EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin", program_names())), "ok:" + root.string());

  write_text(dir / "build/velmarin", "x");
  fs::create_directories(dir / "build/resources");
  const std::string build =
      "Velmarin is running from a build folder, not from an installed copy, so it cannot update itself";
  EXPECT_EQ(error_of(find_install_tree(dir / "build/velmarin", program_names())), build);
  EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin-other", program_names())), build);

  // A prefix shared with other programs is never swapped away.
  const std::string shared =
      "the folder " + (dir / "usr").string() + " holds other programs besides Velmarin, so an update cannot replace it";
  for (const char* extra :
       {"lib/libfoo.so", "lib/other/libother.so", "bin/ls", "share/doc/readme", "share/applications/other.desktop",
        "share/icons/hicolor/48x48/apps/other.png", "share/icons/hicolor/index.theme"}) {
    fs::remove_all(dir / "usr");
    make_install_tree(dir / "usr", "old");
    write_text(dir / "usr" / extra, "x");
    EXPECT_EQ(error_of(find_install_tree(dir / "usr/bin/velmarin", program_names())), shared) << extra;
  }

  // Folders the user cannot write to.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(dir / "opt", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ::chown((dir / "opt").c_str(), 0, 0);
  auto seen = as_ordinary_user([&] { return error_of(find_install_tree(root / "bin/velmarin", program_names())); });
  EXPECT_EQ(seen, "you cannot write to " + (dir / "opt").string() + ", so the update cannot be installed there");
}

// Where another account can put names beside the tree or in it (a folder
// like /tmp), self-update is refused before anything is taken or written,
// as ssh refuses keys in such folders. The user's own group may write.
TEST(InstallTree, AFolderOtherAccountsCanChangeIsRefused) {
  TempDir dir;
  const fs::path parent = dir / "opt", root = parent / "velmarin";
  auto refused = [&](const fs::path& folder) {
    return "the folder " + folder.string() +
           " can be changed by other accounts on this computer, so Velmarin does not update itself there (another "
           "account could put its own files in the update's way)";
  };
  struct Case {
    std::string name;
    fs::path folder;
    unsigned mode;
    std::optional<gid_t> group;  // none: the folder keeps the user's
    bool refused;
  } cases[] = {
      {"the folder around it open to all, with the sticky bit", parent, 01777, std::nullopt, true},
      {"the folder around it open to all", parent, 0777, std::nullopt, true},
      {"the tree itself open to all", root, 0757, std::nullopt, true},
      {"the folder around it writable by another group", parent, 0775, 65534, true},
      {"the folder around it writable by the user's own group", parent, 0775, std::nullopt, false},
      {"only the user writes", parent, 0755, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    make_install_tree(root, "old");
    if (c.group && ::chown(c.folder.c_str(), static_cast<uid_t>(-1), *c.group) != 0) {
      ADD_FAILURE() << "couldn't give the folder to group " << *c.group << " (the test needs to run as root)";
      continue;
    }
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin", program_names())),
              c.refused ? refused(c.folder) : "ok:" + root.string());
  }

  // A lock file that another account planted beside the tree: the refusal
  // above comes first, and the lock file is never opened.
  fs::remove_all(parent);
  make_install_tree(root, "old");
  ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  write_text(parent / ".velmarin.update.lock", "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((parent / ".velmarin.update.lock").c_str(), 65534, 65534), 0);
  }
  auto seen = find_install_tree(root / "bin/velmarin", program_names());
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error(), refused(parent));
}

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    make_install_tree(root, "old");
    make_install_tree(dir / "new", "new");
    before = snapshot(root);
  }

  // Publishes the "new" tree with `o` and answers the package's bytes.
  std::string package(const PublishOptions& o) {
    EXPECT_TRUE(server.publish(dir / "new", "0.2.0", o));
    return read_text(server.www() / o.name);
  }

  // The package installed under the install lock, its program expected to
  // answer `version`.
  vm::Result<void> replace(std::string_view bytes, const std::string& version = "0.2.0",
                           const FolderMoves* moves = nullptr,
                           std::chrono::milliseconds answer_time_limit = vm::testing::kWaitLimit) {
    auto lock = InstallLock::take({root, program_names()});
    if (!lock) return std::move(lock).take_error();
    return replace_install_tree(
        *lock, bytes,
        {.version_answer = "Velmarin " + version, .answer_time_limit = answer_time_limit, .moves = moves});
  }

  // Nothing but the tree and (once an install succeeded) its previous copy.
  std::vector<std::string> beside() { return vm::testing::names_beside_tree(dir / "opt"); }

  UpdateServer server;
  TempDir dir;
  const fs::path root = dir / "opt/velmarin";
  std::map<std::string, std::string> before;
};

TEST_F(PackageInstall, ReplacesTheWholeTreeAndKeepsThePrevious) {
  for (bool dot : {false, true}) {
    SCOPED_TRACE(dot ? "./ members" : "plain members");
    fs::remove_all(dir / "opt");
    make_install_tree(root, "old");
    auto installed = replace(package({.dot_prefix = dot}));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(snapshot(root), snapshot(dir / "new"));
    EXPECT_EQ(snapshot(dir / "opt/velmarin.previous"), before);
    EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "bin/velmarin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_text(root / "share/velmarin/resources/server/webui/index.html"), "<title>new</title>\n");
  }
  // A second update replaces the older previous tree.
  make_install_tree(dir / "newer", "newer");
  ASSERT_TRUE(server.publish(dir / "newer", "0.3.0"));
  ASSERT_TRUE(replace(read_text(server.www() / "velmarin-linux-x86_64.tar.gz"), "0.3.0"));
  EXPECT_EQ(read_text(root / "bin/velmarin"), program_script("newer"));
  EXPECT_EQ(read_text(dir / "opt/velmarin.previous/bin/velmarin"), program_script("new"));
}

TEST_F(PackageInstall, RefusesHostilePackagesAndChangesNothing) {
  const std::string refused = "the update package was refused: it holds ";
  struct Case {
    std::string evil;
    std::string error;
  } cases[] = {
      {"dotdot", refused + "a path that climbs out with \"..\" (share/velmarin/../../../escape)"},
      {"absolute", refused + "an absolute path (" + server.escape_target().string() + ")"},
      {"link-out", refused + "a link that points outside the program's folder (share/velmarin/out)"},
      {"link-abs", refused + "a link that points outside the program's folder (share/velmarin/etc)"},
      {"link-chain", refused + "a link that points outside the program's folder (share/velmarin/zz)"},
      {"hardlink", refused + "a hard link that points outside (share/velmarin/hard)"},
      {"device", refused + "a device or pipe (share/velmarin/null)"},
      {"fifo", refused + "a device or pipe (share/velmarin/pipe)"},
      {"no-binary", "the update package has no bin/velmarin"},
      {"not-exec", "the update package's bin/velmarin is not an executable file"},
  };
  for (const auto& c : cases) {
    for (bool dot : {false, true}) {
      SCOPED_TRACE(c.evil + (dot ? " with ./" : ""));
      auto r = replace(package({.evil = c.evil, .dot_prefix = dot}));
      ASSERT_FALSE(r);
      std::string expected = c.error;
      if (dot && c.evil != "absolute" && c.evil != "link-chain") {
        auto open = expected.rfind('(');
        if (open != std::string::npos) expected.insert(open + 1, "./");
      }
      EXPECT_EQ(r.error(), expected);
      EXPECT_EQ(snapshot(root), before);
      EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
      EXPECT_FALSE(fs::exists(dir / "escape") || fs::exists(dir / "opt/escape") || fs::exists(server.escape_target()));
    }
  }
  // Not a tarball at all, or a package cut short.
  auto whole = package({});
  for (const std::string& bytes : {std::string("not a package"), whole.substr(0, whole.size() / 2)}) {
    auto r = replace(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("the update package is not a", 0), 0u) << r.error();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
  }
}

// A package is held to the rule of the installed tree: one that would plant
// a file outside the program's own places is refused before anything is
// swapped, naming that file, and whatever the package holds, the tree it
// leaves can be updated again.
TEST_F(PackageInstall, APackageWithFilesOutsideTheProgramsPlacesIsRefused) {
  const std::string refused = "the update package was refused: it holds ";
  const std::string not_own = ", which is not one of Velmarin's own files";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // written into the published tree
    std::vector<std::string> folders;
    std::string error;
    bool dot = false;  // members named "./..."
  } cases[] = {
      {"two foreign files: the first in name order",
       {"share/mime/packages/velmarin.xml", "etc/profile"},
       {},
       refused + "etc/profile" + not_own},
      {"an empty foreign folder", {}, {"etc"}, refused + "etc" + not_own},
      {"a foreign folder beside the program's own in lib",
       {"lib/velmarin/web-extensions/libvelmarin-bridge.so", "lib/other/libother.so"},
       {},
       refused + "lib/other/libother.so" + not_own},
      {"a foreign folder beside the icons",
       {"share/icons-extra/velmarin.png"},
       {},
       refused + "share/icons-extra/velmarin.png" + not_own},
      {"a foreign file among members named \"./...\"",
       {"lib/libevil.so"},
       {},
       refused + "lib/libevil.so" + not_own,
       true},
  };
  std::vector<Case> all;
  for (const char* file : vm::testing::kForeignFiles) all.push_back(Case{file, {file}, {}, refused + file + not_own});
  all.insert(all.end(), std::begin(cases), std::end(cases));

  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "hostile");
    make_install_tree(dir / "hostile", "hostile");
    for (const auto& file : c.files) write_text(dir / "hostile" / file, "planted\n");
    for (const auto& folder : c.folders) fs::create_directories(dir / "hostile" / folder);
    // The installed tree with the same files is one an update refuses.
    EXPECT_FALSE(find_install_tree(dir / "hostile/bin/velmarin", program_names()));

    ASSERT_TRUE(server.publish(dir / "hostile", "0.2.0", {.dot_prefix = c.dot}));
    auto r = replace(read_text(server.www() / "velmarin-linux-x86_64.tar.gz"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
  }

  // All the program's own places in use, more icons and links among them:
  // installed, and the tree is one that the next update can replace.
  fs::remove_all(dir / "own");
  make_install_tree(dir / "own", "own");
  write_text(dir / "own/share/icons/hicolor/scalable/apps/velmarin.svg", "<svg/>");
  write_text(dir / "own/share/icons/hicolor/256x256/apps/velmarin.png", "own");
  fs::create_directories(dir / "own/share/icons/hicolor/64x64/apps");
  fs::create_symlink("../../48x48/apps/velmarin.png", dir / "own/share/icons/hicolor/64x64/apps/velmarin.png");
  fs::create_directories(dir / "own/share/icons/hicolor/16x16/apps");
  write_text(dir / "own/share/velmarin/anything/else.so", "ours");
  ASSERT_TRUE(server.publish(dir / "own", "0.2.0"));
  auto installed = replace(read_text(server.www() / "velmarin-linux-x86_64.tar.gz"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(snapshot(root), snapshot(dir / "own"));
  EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin", program_names())), "ok:" + root.string());
}

TEST_F(PackageInstall, AnInstallCutShortLeavesTheTreeAndIsCleanedUpNextTime) {
  fs::create_directories(dir / "opt/.velmarin.update-abc123/bin");
  write_text(dir / "opt/.velmarin.update-abc123/bin/velmarin", "half");
  ASSERT_TRUE(replace(package({})));
  EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
}

// The update's program refused for not answering within `limit`.
std::string no_answer_within(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return "the update's program did not answer --version within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + ", so the update was not installed";
}

// A program that answers is given the whole of a test's wait, so a busy
// machine's slow start is never taken for a hang; one that hangs never
// answers, so a second shows that as well as any limit would.
constexpr auto kAnswers = vm::testing::kWaitLimit;
constexpr auto kHangs = std::chrono::milliseconds(std::chrono::seconds(1));

// The new program is started once, asked for its version, before anything
// is swapped: one that cannot start, fails, hangs or names another version
// is refused and the installed tree stays as it was.
TEST_F(PackageInstall, AProgramThatDoesNotAnswerItsVersionIsRefused) {
  const std::string refused = ", so the update was not installed";
  struct Case {
    std::string name;
    std::string program;
    std::string error;
    std::chrono::milliseconds limit = kAnswers;
  } cases[] = {
      {"another version", "#!/bin/sh\necho 'Velmarin 0.1.0'\n",
       "the update's program answered \"Velmarin 0.1.0\" instead of \"Velmarin 0.2.0\"" + refused},
      {"no answer at all", "#!/bin/sh\ntrue\n",
       "the update's program answered \"\" instead of \"Velmarin 0.2.0\"" + refused},
      {"bytes that are no text", "#!/bin/sh\nprintf '\\001\\033[2J'\n",
       "the update's program answered \"??[2J\" instead of \"Velmarin 0.2.0\"" + refused},
      {"the right answer, then failure", "#!/bin/sh\necho 'Velmarin 0.2.0'\nexit 3\n",
       "the update's program failed when asked for its version (exit code 3)" + refused},
      {"a crash", "#!/bin/sh\nkill -SEGV $$\n",
       "the update's program failed when asked for its version (exit code 139)" + refused},
      {"a program that hangs", "#!/bin/sh\nexec sleep 60\n", no_answer_within(kHangs), kHangs},
      {"a program that cannot start", "#!/nonexistent/interpreter\n",
       "the update's program could not be started (No such file or directory (os error 2))" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "bad");
    make_install_tree(dir / "bad", "bad");
    write_text(dir / "bad/bin/velmarin", c.program);
    ASSERT_TRUE(server.publish(dir / "bad", "0.2.0"));
    auto r = replace(read_text(server.www() / "velmarin-linux-x86_64.tar.gz"), "0.2.0", nullptr, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
  }
}

// The version check ends everything the staged program started, whether it
// answered and left a child running or hung with a child holding its output,
// and also a child that left the program's process group for a session of
// its own (setsid), alone or behind a double fork as a daemon does.
// The program writes its child's id and start time (/proc/PID/stat) as it
// starts it, so the test signals that process only while it is still the one
// the program started.
TEST_F(PackageInstall, TheVersionCheckLeavesNothingOfTheProgramRunning) {
  const fs::path pid_file = dir / "grandchild.pid";
  const std::string note_child = "echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" > '" + pid_file.string() + "'\n";
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  struct Case {
    std::string name;
    std::string program;
    bool answers;  // else it hangs, and is refused
  } cases[] = {
      {"answers and leaves a child behind",
       "#!/bin/sh\nsleep 300" + quiet + " &\n" + note_child + "echo 'Velmarin 0.2.0'\n", true},
      {"hangs, its child holding the output", "#!/bin/sh\nsleep 300 &\n" + note_child + "exec sleep 300\n", false},
      {"answers and leaves a child in a session of its own",
       "#!/bin/sh\nsetsid sleep 300" + quiet + " &\n" + note_child + "echo 'Velmarin 0.2.0'\n", true},
      {"answers, its child in a session of its own holding the output",
       "#!/bin/sh\nsetsid sleep 300 &\n" + note_child + "echo 'Velmarin 0.2.0'\n", true},
      {"answers and leaves a daemon behind a double fork",
       "#!/bin/sh\n(setsid sleep 300" + quiet + " &\n" + note_child + ")\necho 'Velmarin 0.2.0'\n", true},
      {"hangs, its child in a session of its own holding the output",
       "#!/bin/sh\nsetsid sleep 300 &\n" + note_child + "exec sleep 300\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A program that hangs is cut off after its limit, which on a busy
    // machine may come before it has started its child: the check then has
    // nothing to show, and runs again with a longer limit.
    for (auto limit = c.answers ? kAnswers : kHangs;;
         limit = std::min<std::chrono::milliseconds>(limit * 4, kAnswers)) {
      fs::remove_all(dir / "opt");
      make_install_tree(root, "old");
      fs::remove(pid_file);
      fs::remove_all(dir / "bad");
      make_install_tree(dir / "bad", "bad");
      write_text(dir / "bad/bin/velmarin", c.program);
      ASSERT_TRUE(server.publish(dir / "bad", "0.2.0"));
      auto r = replace(read_text(server.www() / "velmarin-linux-x86_64.tar.gz"), "0.2.0", nullptr, limit);
      const std::string noted = read_text(pid_file);
      if (noted.empty() && !c.answers && limit < kAnswers) continue;
      EXPECT_EQ(r ? std::string() : r.error(), c.answers ? std::string() : no_answer_within(limit));
      vm::testing::StartedProcess child;
      std::istringstream fields(noted);
      ASSERT_TRUE(fields >> child.pid >> child.start_time && child.pid > 0)
          << "the program did not note its child: " << pid_file << " holds \"" << noted << "\"";
      // The kill is sent before the check answers; the system may take a
      // moment to carry it out.
      if (!vm::testing::wait_until(
              "the program's child " + std::to_string(child.pid) + " to end after the version check",
              [&] { return !vm::testing::still_running(child); }))
        vm::testing::signal_started(child, SIGKILL);
      break;
    }
  }
}

// Counts the moves of an install and makes the `fail_at`-th fail with `why`.
class FailingMoves : public FolderMoves {
 public:
  FailingMoves(int fail_at, std::string why) : fail_at_(fail_at), why_(std::move(why)) {}
  vm::Result<void> rename(const fs::path& from, const fs::path& to) const override {
    if (++calls_ == fail_at_) return vm::fail(why_);
    return FolderMoves::rename(from, to);
  }
  vm::Result<void> exchange(const fs::path& a, const fs::path& b) const override {
    if (++calls_ == fail_at_) return vm::fail(why_);
    return FolderMoves::exchange(a, b);
  }

 private:
  int fail_at_;
  std::string why_;
  mutable int calls_ = 0;
};

// Each move of an install failing in turn: the installed tree is whole
// after every one, and nothing of the old program is ever removed.
TEST_F(PackageInstall, EachMoveFailingLeavesAWholeProgram) {
  make_install_tree(dir / "older", "older");
  const auto older = snapshot(dir / "older");
  const auto bytes = package({});
  const std::string swap_cannot = "couldn't put the update in place of " + root.string() + ": ";
  struct Case {
    std::string name;
    int fail_at;  // the probe's exchange, the swap name, the exchange, the previous tree
    std::string why;
    std::string error;  // empty: installed
  } cases[] = {
      {"no one-step exchange", 1, vm::kNoOneStepExchange,
       "the update cannot be installed in " + root.string() + ": its file system cannot swap two folders in one step"},
      {"the probe's exchange", 1, "injected", "the update cannot be installed in " + root.string() + ": injected"},
      {"naming the staged tree", 2, "injected", swap_cannot + "injected"},
      {"the exchange", 3, "injected", swap_cannot + "injected"},
      {"keeping the old tree", 4, "injected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "opt");
    make_install_tree(root, "old");
    fs::copy(dir / "older", dir / "opt/velmarin.previous",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    FailingMoves moves(c.fail_at, c.why);
    auto r = replace(bytes, "0.2.0", &moves);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(snapshot(root), before);
      EXPECT_EQ(snapshot(dir / "opt/velmarin.previous"), older);
      EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
      continue;
    }
    // Installed; the old tree waits under its swap name for the next start.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(root), snapshot(dir / "new"));
    auto names = beside();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".velmarin.swap-", 0), 0u) << names[0];
    EXPECT_EQ(snapshot(dir / "opt" / names[0]), before);
    auto lock = InstallLock::take({root, program_names()});
    ASSERT_TRUE(lock);
    ASSERT_TRUE(finish_interrupted_install(*lock));
    EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
    EXPECT_EQ(snapshot(dir / "opt/velmarin.previous"), before);
  }
}

// Ends the process, as a kill would, at the `at`-th move: before it or
// right after it.
class KillingMoves : public FolderMoves {
 public:
  KillingMoves(int at, bool after) : at_(at), after_(after) {}
  vm::Result<void> rename(const fs::path& from, const fs::path& to) const override {
    return step([&] { return FolderMoves::rename(from, to); });
  }
  vm::Result<void> exchange(const fs::path& a, const fs::path& b) const override {
    return step([&] { return FolderMoves::exchange(a, b); });
  }

 private:
  template <class F>
  vm::Result<void> step(F move) const {
    const bool here = ++calls_ == at_;
    if (here && !after_) ::kill(::getpid(), SIGKILL);
    auto r = move();
    if (here) ::kill(::getpid(), SIGKILL);
    return r;
  }
  int at_;
  bool after_;
  mutable int calls_ = 0;
};

// A kill at every step of an install: the install path answers as the old
// or the new program at once, and the next start (finish_interrupted_install)
// leaves exactly the tree and its previous one, nothing staged.
TEST_F(PackageInstall, AKillAtAnyStepLeavesAProgramAndTheNextStartFinishesOrUndoes) {
  make_install_tree(dir / "older", "older");
  const auto bytes = package({});
  const auto old_answer = "Velmarin 0.1.11\n", new_answer = "Velmarin 0.2.0\n";
  for (int at = 1; at <= 5; ++at) {
    for (bool after : {false, true}) {
      SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " move " + std::to_string(at));
      fs::remove_all(dir / "opt");
      make_install_tree(root, "old");
      write_text(root / "share/velmarin/test-version", "0.1.11\n");
      fs::copy(dir / "older", dir / "opt/velmarin.previous",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const auto old_tree = snapshot(root);
      const auto older = snapshot(dir / "opt/velmarin.previous");

      const pid_t child = ::fork();
      if (child == 0) {
        KillingMoves moves(at, after);
        (void)replace(bytes, "0.2.0", &moves);
        ::_exit(0);  // every move done: the install ran to its end
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);

      auto run = vm::run_captured({.program = root / "bin/velmarin", .args = {"--version"}, .env_remove = {}});
      ASSERT_TRUE(run) << run.error();
      ASSERT_EQ(run->exit_code, 0);
      ASSERT_TRUE(run->out == old_answer || run->out == new_answer) << run->out;
      const bool installed = run->out == new_answer;
      EXPECT_EQ(snapshot(root), installed ? snapshot(dir / "new") : old_tree);

      auto lock = InstallLock::take({root, program_names()});
      ASSERT_TRUE(lock) << lock.error();
      ASSERT_TRUE(finish_interrupted_install(*lock));
      EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
      EXPECT_EQ(snapshot(root), installed ? snapshot(dir / "new") : old_tree);
      EXPECT_EQ(snapshot(dir / "opt/velmarin.previous"), installed ? old_tree : older);
    }
  }
}

// One install at a time, also across processes; the staging folder of the
// install that runs is never touched by another.
TEST_F(PackageInstall, OneInstallAtATime) {
  auto first = InstallLock::take({root, program_names()});
  ASSERT_TRUE(first) << first.error();
  auto staged = stage_update(*first, package({}), {.version_answer = "Velmarin 0.2.0"});
  ASSERT_TRUE(staged) << staged.error();
  const auto in_use = snapshot(staged->folder());

  auto second = InstallLock::take({root, program_names()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another update is already being installed");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(InstallLock::take({root, program_names()}) ? 1 : 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";
  EXPECT_EQ(snapshot(staged->folder()), in_use);

  ASSERT_TRUE(put_in_place(*staged));
  EXPECT_EQ(snapshot(root), snapshot(dir / "new"));
}

}  // namespace
}  // namespace desktop
