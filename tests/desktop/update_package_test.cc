// The whole-program package: finding the installed tree, unpacking real
// tarballs (also hostile ones) and replacing the tree in one step.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/update_package.h"
#include "tests/desktop/update_fixture.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using vm::testing::make_install_tree;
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
  EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin")), "ok:" + root.string());

  write_text(dir / "build/velmarin", "x");
  fs::create_directories(dir / "build/resources");
  const std::string build =
      "Velmarin is running from a build folder, not from an installed copy, so it cannot update itself";
  EXPECT_EQ(error_of(find_install_tree(dir / "build/velmarin")), build);
  EXPECT_EQ(error_of(find_install_tree(root / "bin/velmarin-other")), build);

  // A prefix shared with other programs is never swapped away.
  const std::string shared = "the folder " + (dir / "usr").string() +
                             " holds other programs besides Velmarin, so an update cannot replace it";
  for (const char* extra : {"lib/libfoo.so", "bin/ls", "share/doc/readme", "share/applications/other.desktop",
                            "share/icons/hicolor/48x48/apps/other.png", "share/icons/hicolor/index.theme"}) {
    fs::remove_all(dir / "usr");
    make_install_tree(dir / "usr", "old");
    write_text(dir / "usr" / extra, "x");
    EXPECT_EQ(error_of(find_install_tree(dir / "usr/bin/velmarin")), shared) << extra;
  }

  // Folders the user cannot write to.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(dir / "opt", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ::chown((dir / "opt").c_str(), 0, 0);
  auto seen = as_ordinary_user([&] { return error_of(find_install_tree(root / "bin/velmarin")); });
  EXPECT_EQ(seen, "you cannot write to " + (dir / "opt").string() + ", so the update cannot be installed there");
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

  // Nothing but the tree and (once an install succeeded) its previous copy.
  std::vector<std::string> beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "opt")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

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
    auto installed = replace_install_tree({root}, package({.dot_prefix = dot}));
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
  ASSERT_TRUE(replace_install_tree({root}, read_text(server.www() / "velmarin-linux-x86_64.tar.gz")));
  EXPECT_EQ(read_text(root / "bin/velmarin"), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(read_text(dir / "opt/velmarin.previous/bin/velmarin"), "#!/bin/sh\necho new\n");
}

TEST_F(PackageInstall, RefusesHostilePackagesAndChangesNothing) {
  const std::string refused = "the update package was refused: it holds ";
  struct Case {
    std::string evil;
    std::string error;
  } cases[] = {
      {"dotdot", refused + "a path that climbs out with \"..\" (share/velmarin/../../../escape)"},
      {"absolute", refused + "an absolute path (/tmp/velmarin-update-escape)"},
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
      auto r = replace_install_tree({root}, package({.evil = c.evil, .dot_prefix = dot}));
      ASSERT_FALSE(r);
      std::string expected = c.error;
      if (dot && c.evil != "absolute" && c.evil != "link-chain") {
        auto open = expected.rfind('(');
        if (open != std::string::npos) expected.insert(open + 1, "./");
      }
      EXPECT_EQ(r.error(), expected);
      EXPECT_EQ(snapshot(root), before);
      EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
      EXPECT_FALSE(fs::exists(dir / "escape") || fs::exists(dir / "opt/escape") ||
                   fs::exists("/tmp/velmarin-update-escape"));
    }
  }
  // Not a tarball at all, or a package cut short.
  auto whole = package({});
  for (const std::string& bytes : {std::string("not a package"), whole.substr(0, whole.size() / 2)}) {
    auto r = replace_install_tree({root}, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("the update package is not a", 0), 0u) << r.error();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"velmarin"});
  }
}

TEST_F(PackageInstall, AnInstallCutShortLeavesTheTreeAndIsCleanedUpNextTime) {
  fs::create_directories(dir / "opt/.velmarin.update-abc123/bin");
  write_text(dir / "opt/.velmarin.update-abc123/bin/velmarin", "half");
  ASSERT_TRUE(replace_install_tree({root}, package({})));
  EXPECT_EQ(beside(), (std::vector<std::string>{"velmarin", "velmarin.previous"}));
}

}  // namespace
}  // namespace desktop
