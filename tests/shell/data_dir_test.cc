/*
 * Checks which folder the program takes for its data and when it refuses to start with it.
 * Environment variables choose the path; prepare_data_dir then makes the folder private and
 * returns it, or returns a sentence for the user. The tests that touch the disk point APPDATA into
 * a temporary folder first. The last one needs root: it plants folders and links of another
 * account, and makes the call in a forked child where it must run as that account.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/paths.h"
#include "shell/data_dir.h"
#include "tests/support/temp_env.h"

namespace vm {
namespace {

// One environment and the folder it must lead to. A null pointer leaves the variable unset, which
// is a different input from an empty or unreadable value.
struct FolderCase {
  const char* appdata;   // nullptr: unset
  const char* xdg_data;  // XDG_DATA_HOME; nullptr: unset
  const char* home;
  const char* userprofile;
  const char* data_dir;  // expected: the data folder, which is also the token and marker folder
};

// The first usable value wins, in the order APPDATA, XDG_DATA_HOME, HOME, USERPROFILE, and last
// the current folder. A bad value is passed over, not reported: APPDATA "/a\xff" with HOME "/h"
// gives /h/.local/share/Velmarin. The two home variables get .local/share added, the first two do
// not.
TEST(DataDir, DataFolderAndTokenFolderAreOneFolder) {
  const FolderCase cases[] = {
      {"/a", "/x", "/h", "/p", "/a/Velmarin"},
      {nullptr, "/x", "/h", "/p", "/x/Velmarin"},
      {nullptr, nullptr, "/h", "/p", "/h/.local/share/Velmarin"},
      {"/a\xff", nullptr, "/h", nullptr, "/h/.local/share/Velmarin"},      // APPDATA not valid text
      {nullptr, "relative/x", "/h", nullptr, "/h/.local/share/Velmarin"},  // XDG_DATA_HOME must be absolute
      {nullptr, "", "/h", nullptr, "/h/.local/share/Velmarin"},
      {nullptr, "/x\xfe", "/h", nullptr, "/h/.local/share/Velmarin"},
      {nullptr, nullptr, nullptr, "/p", "/p/.local/share/Velmarin"},
      {nullptr, nullptr, "/h\xfe", "/p", "/p/.local/share/Velmarin"},
      {nullptr, nullptr, nullptr, nullptr, "./.local/share/Velmarin"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // All four variables are set or unset in each case, so nothing from the machine's own
    // environment can decide the result.
    auto put = [&](const char* name, const char* value) { value ? env.set(name, value) : env.unset(name); };
    put("APPDATA", c.appdata);
    put("XDG_DATA_HOME", c.xdg_data);
    put("HOME", c.home);
    put("USERPROFILE", c.userprofile);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path(c.data_dir)) << c.data_dir;
    EXPECT_EQ(app_data_dir("Velmarin"), std::filesystem::path(c.data_dir)) << c.data_dir;
    EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path(c.data_dir)) << c.data_dir;
  }
}

TEST(DataDir, DataFolderThatCannotBeCreatedIsIgnored) {
  testing::TempDir tmp;
  testing::write_text(tmp / "Velmarin", "a file in the way");
  testing::ScopedEnv env;
  env.set("APPDATA", tmp.path().string());
  // The path comes back as a success although no folder is there, so callers cannot take a value
  // as proof that the folder exists.
  EXPECT_EQ(prepare_data_dir().value(), tmp / "Velmarin");
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "Velmarin"));
}

// The data folder holds the accounts and the server key: the user's alone,
// also when an earlier version left it open to others.
TEST(DataDir, DataFolderIsTheUsersAlone) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("APPDATA", tmp.path().string());
  const auto dir = prepare_data_dir().value();
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // Made by hand and opened to all, to show that the second call narrows a server folder it finds,
  // not just the data folder.
  std::filesystem::create_directory(dir / "server");
  std::filesystem::permissions(dir / "server", std::filesystem::perms::all);
  EXPECT_EQ(prepare_data_dir().value(), dir);
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "server").permissions(), std::filesystem::perms::owner_all);
}

// prepare_data_dir as the account `uid`, in a child that has become it;
// "ok" or the refusal.
std::string prepared_as(uid_t uid) {
  auto prepared = [] {
    auto dir = prepare_data_dir();
    return dir ? std::string("ok") : dir.error();
  };
  // No change of account is needed, so the call runs in this process.
  if (uid == ::geteuid()) return prepared();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // A process that gives up root with setuid cannot take it back, and the test needs root to plant
  // the next case, so a child makes the change.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: after setuid the child would no longer have the right to change it.
    // The child then leaves by _exit, so the destructors and test teardown it inherited do not run
    // twice.
    const std::string text = ::setgid(uid) == 0 && ::setuid(uid) == 0 ? prepared() : "setuid failed";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[1024];
  // Reading ends when no write end is open, which is why the parent closed its own copy first. The
  // child is waited for after that, so a long text cannot block both. A child that dies before
  // writing gives an empty text, which no case expects.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// A data folder, or its server folder, that another account made (in a
// folder open to all, such as /tmp), or that others can still change once
// this user has tried to make it its own, is refused at start, as ssh
// refuses such a key folder: that account could have planted a server
// record that sends the window to its own host. The user's own folder,
// also one kept elsewhere behind a link, is made private and used.
TEST(DataDir, AFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root (the CI runs as root)";
  // chown and setuid take the bare number, so no account with it has to exist.
  constexpr uid_t kOther = 4242;
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path open = tmp / "open", data = open / "Velmarin";
  const std::string starts = "Velmarin does not start: ";
  auto belongs = [&](const std::string& what, const fs::path& dir) {
    return starts + "its " + what + " " + dir.string() +
           " belongs to another account, which could read the bots' accounts and put its own files there; give the "
           "folder to this account or remove it, then start Velmarin again.";
  };
  // Expected where root owns the folder and another user runs: the folder is not refused for its
  // owner, but that user's chmod fails and it stays open to all.
  auto changeable = [&](const std::string& what, const fs::path& dir) {
    return starts + "other accounts on this computer can change its " + what + " " + dir.string() +
           ", so they could put their own files there; make it writable by this account alone, then start Velmarin "
           "again.";
  };
  // Names the link apart from the data folder, because the link may be the data folder's own path
  // or a folder above it.
  auto through_link = [&](const fs::path& link) {
    return starts + "its data folder " + data.string() + " is reached through the link " + link.string() +
           ", which belongs to another account that could point it at a folder of its own; remove the link, then "
           "start Velmarin again.";
  };
  auto open_above = [&](const fs::path& folder) {
    return starts + "other accounts on this computer can change the folder " + folder.string() +
           " on the way to its data folder " + data.string() +
           ", so they could put a folder of their own in its place; make that folder writable by this account "
           "alone, then start Velmarin again.";
  };
  // A failed ASSERT here returns from this lambda alone; the case goes on, with the failure
  // recorded.
  auto give = [](const fs::path& path, uid_t uid, unsigned mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  // plant arranges the folders, runs_as is the account that makes the call, and answer is "ok" or
  // the whole refusal, compared word for word.
  struct Case {
    std::string name;
    std::function<void()> plant;
    uid_t runs_as;
    std::string answer;
  } cases[] = {
      {"a data folder another account made, with its own server record",
       [&] {
         testing::write_text(data / "server/server.json", R"({"host":"evil","url":"https://evil","token":"t"})");
         // Both folders are given away, yet the answer names the data folder: it is judged before
         // the server folder.
         give(data / "server", kOther, 0777);
         give(data, kOther, 0777);
       },
       0, belongs("data folder", data)},
      {"a server folder another account made in the user's data folder",
       [&] {
         fs::create_directories(data / "server");
         give(data / "server", kOther, 0700);
       },
       0, belongs("server folder", data / "server")},
      {"a data folder open to all that this user cannot make its own",
       [&] {
         fs::create_directories(data);
         give(data, 0, 0777);
       },
       kOther, changeable("data folder", data)},
      {"a server folder open to all that this user cannot make its own",
       [&] {
         fs::create_directories(data / "server");
         // The data folder is that user's own and private, so it passes and the server folder is
         // what gets refused.
         give(data, kOther, 0700);
         give(data / "server", 0, 0777);
       },
       kOther, changeable("server folder", data / "server")},
      {"the user's own folders open to all, made private",
       [&] {
         fs::create_directories(data / "server");
         give(data, 0, 0777);
         give(data / "server", 0, 0777);
       },
       0, "ok"},
      {"the user's own folder elsewhere, behind a link",
       [&] {
         fs::create_directories(tmp / "elsewhere/Velmarin");
         fs::create_directory_symlink(tmp / "elsewhere/Velmarin", data);
       },
       0, "ok"},
      {"the user's own folder behind a link of another account's, which it may point elsewhere at any time",
       [&] {
         fs::create_directories(tmp / "elsewhere/Velmarin");
         fs::create_directory_symlink(tmp / "elsewhere/Velmarin", data);
         // lchown changes the link itself; chown would follow it and give away the target, which
         // is a different case.
         ASSERT_EQ(::lchown(data.c_str(), kOther, kOther), 0);
       },
       0, through_link(data)},
      {"a link of another account's on the way to the data folder",
       [&] {
         fs::create_directories(tmp / "elsewhere/Velmarin");
         // Works because the loop has just made this folder empty; the link then takes its name.
         fs::remove(open);
         fs::create_directory_symlink(tmp / "elsewhere", open);
         ASSERT_EQ(::lchown(open.c_str(), kOther, kOther), 0);
       },
       0, through_link(open)},
      {"the user's own data folder in a folder above that all may write, without the sticky bit",
       [&] {
         fs::create_directories(data);
         give(open, 0, 0777);
       },
       0, open_above(open)},
      {"the same, when the data folder is yet to be made there (and is not made)", [&] { give(open, 0, 0777); }, 0,
       open_above(open)},
      {"the user's own data folder in a sticky folder of another account's",
       [&] {
         fs::create_directories(data);
         // The sticky bit does not help here, since the owner of a sticky folder may still rename
         // or remove what others keep in it. The same mode under root's ownership is accepted: the
         // loop sets it before each case.
         give(open, kOther, 01777);
       },
       0, open_above(open)},
      {"the user's own data folder in a folder above that another account owns",
       [&] {
         fs::create_directories(data);
         give(open, kOther, 0755);
       },
       0, open_above(open)},
  };
  testing::ScopedEnv env;
  env.set("APPDATA", open.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a link without following it, so the folder it led to is removed
    // separately.
    fs::remove_all(open);
    fs::remove_all(tmp / "elsewhere");
    fs::create_directories(open);
    // Set by chmod because the umask would narrow the mode at creation. 01777 is the mode of /tmp,
    // and the cases that answer "ok" rely on it being accepted.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    // The child running as the other account must be able to pass through this folder.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    c.plant();
    // Taken after planting, since some cases make the data folder and one leaves it out; a refusal
    // must change neither.
    const bool existed = fs::exists(data);
    EXPECT_EQ(prepared_as(c.runs_as), c.answer);
    if (c.answer != "ok") {
      EXPECT_EQ(fs::exists(data), existed) << "a refused data folder was made";
      continue;
    }
    // What every later use takes is the folder itself, not the path to it.
    if (c.runs_as == 0) {
      // With the link case this is elsewhere/Velmarin, not open/Velmarin, so a link changed later
      // does not move the folder in use.
      EXPECT_EQ(prepare_data_dir().value(), fs::canonical(data));
    }
    // status follows links, so behind a link this checks the mode of the real folder. The server
    // folder is skipped where the case has none.
    for (const fs::path& dir : {data, data / "server"}) {
      if (fs::exists(dir)) {
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
      }
    }
  }
}

}  // namespace
}  // namespace vm
