// Test support for the update facility: a minisign key pair made by the real
// tool, a real HTTPS server on 127.0.0.1 with its own certificate, install
// trees laid out as `cmake --install` makes them, release packages and feeds
// published by tests/desktop/release_fixture.py, and a snapshot of every
// file of a tree to prove that a refused update changed nothing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_context.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "tests/support/temp_env.h"
#include "tests/support/wait.h"

namespace vm::testing {

// Runs a tool to its end; its error output shows in the test's log unless
// `silent`.
inline int run_quietly(const std::vector<std::string>& argv, bool silent = false) {
  auto child = spawn_process({.program = argv[0],
                              .args = {argv.begin() + 1, argv.end()},
                              .env_remove = {},
                              .in = Stdio::null(),
                              .out = Stdio::null(),
                              .err = silent ? Stdio::null() : Stdio::inherit()});
  return child ? child->wait() : -1;
}

inline std::string source_dir() {
  const char* src = std::getenv("VELMARIN_SOURCE_DIR");
  return src ? src : "";
}

// The names of the program the test trees hold (bin/velmarin, "Velmarin
// 0.2.0"), made as the app makes them from its configured name.
inline desktop::ProductNames program_names() { return desktop::product_names("Velmarin"); }

// The program of a test tree, told apart by `marker`: like the update
// tests' shell it answers --version with the version in
// share/velmarin/test-version of its own tree (written by publish).
inline std::string program_script(const std::string& marker) {
  return "#!/bin/sh\n# " + marker +
         "\nread v < \"${0%/bin/velmarin}/share/velmarin/test-version\" && echo \"Velmarin $v\"\n";
}

// An installed program: ROOT/bin/velmarin (program_script(marker)), its
// resources with the server installer's link to the page, the page, and its
// desktop entry and an icon.
inline void make_install_tree(const std::filesystem::path& root, const std::string& marker) {
  write_text(root / "bin/velmarin", program_script(marker));
  ::chmod((root / "bin/velmarin").c_str(), 0755);
  write_text(root / "share/velmarin/resources/binaries/velmarin-engine", "#!/bin/sh\n# " + marker + "\n");
  ::chmod((root / "share/velmarin/resources/binaries/velmarin-engine").c_str(), 0755);
  write_text(root / "share/velmarin/resources/server/install.sh", "# installer " + marker + "\n");
  write_text(root / "share/velmarin/webui/index.html", "<title>" + marker + "</title>\n");
  std::filesystem::create_symlink("../../webui", root / "share/velmarin/resources/server/webui");
  write_text(root / "share/applications/velmarin.desktop", "[Desktop Entry]\n# " + marker + "\n");
  write_text(root / "share/icons/hicolor/48x48/apps/velmarin.png", marker);
  write_text(root / "lib/velmarin/web-extensions/libvelmarin-bridge.so", marker);
}

// Files that no package of the program may bring, each outside its own
// places: a library, a system setting, a second command, a file type (named
// for the program, but in a folder of the system's) and another program's
// icon. A tree holding any of them is another program's as well.
inline constexpr const char* kForeignFiles[] = {
    "lib/libevil.so",
    "etc/profile",
    "bin/velmarin-helper",
    "share/mime/packages/velmarin.xml",
    "share/icons/hicolor/48x48/apps/firefox.png",
};

// The names in `folder` beside an installed tree, sorted, without the lock
// file that every install leaves there.
inline std::vector<std::string> names_beside_tree(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != ".velmarin.update.lock") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry under `root` (links not followed): its type, mode and bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) what += read_text(it->path());
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

struct PublishOptions {
  std::optional<std::string> signed_version{};  // "none": no version word
  std::optional<std::string> notes{};
  std::string evil{};
  bool dot_prefix = false;
  std::size_t pad = 0;
  std::string name = "velmarin-linux-x86_64.tar.gz";
};

class UpdateServer {
 public:
  // A fixture that cannot start fails the test at once (a fatal failure in a
  // test fixture's constructor skips the test body), naming why.
  UpdateServer() { start(); }
  ~UpdateServer() {
    if (server_) {
      server_->kill();
      server_->wait();
    }
  }

  std::filesystem::path www() const { return dir / "www"; }
  std::filesystem::path ca_file() const { return dir / "tls.crt"; }
  std::string pubkey_base64() const { return base64_encode(read_text(dir / "key.pub")); }
  std::string feed() const { return base + "/latest.json"; }
  // Every request the fixture has answered so far: its path, a space and
  // its User-Agent, a line each.
  std::string requests() const {
    return std::filesystem::exists(dir / "port.requests") ? read_text(dir / "port.requests") : "";
  }
  // Where a package's absolute member (PublishOptions::evil "absolute")
  // would land: a file in this fixture's own folder, never there unless a
  // refused package wrote it.
  std::filesystem::path escape_target() const { return dir / "escaped"; }

  // Packs `tree`, its program answering `version`, and offers it as
  // `version` in latest.json; false when the fixture failed.
  bool publish(const std::filesystem::path& tree, const std::string& version, const PublishOptions& o = {}) {
    write_text(tree / "share/velmarin/test-version", (version[0] == 'v' ? version.substr(1) : version) + "\n");
    std::vector<std::string> argv = {"python3",
                                     source_dir() + "/tests/desktop/release_fixture.py",
                                     "publish",
                                     "--tree",
                                     tree.string(),
                                     "--www",
                                     www().string(),
                                     "--base",
                                     base,
                                     "--key",
                                     (dir / "key.sec").string(),
                                     "--version",
                                     version,
                                     "--name",
                                     o.name,
                                     "--escape",
                                     escape_target().string()};
    if (o.signed_version) argv.insert(argv.end(), {"--signed-version", *o.signed_version});
    if (o.notes) argv.insert(argv.end(), {"--notes", *o.notes});
    if (!o.evil.empty()) argv.insert(argv.end(), {"--evil", o.evil});
    if (o.dot_prefix) argv.push_back("--dot-prefix");
    if (o.pad) argv.insert(argv.end(), {"--pad", std::to_string(o.pad)});
    return run_quietly(argv) == 0;
  }

  TempDir dir;
  std::string base;

 private:
  void start() {
    const auto d = dir.path();
    if (run_quietly({"minisign", "-G", "-W", "-p", (d / "key.pub").string(), "-s", (d / "key.sec").string()}) != 0)
      FAIL() << "the update fixture couldn't make a minisign key pair (minisign -G failed)";
    if (run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", (d / "tls.key").string(), "-out", (d / "tls.crt").string(), "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                    true) != 0)
      FAIL() << "the update fixture couldn't make its certificate (openssl req failed)";
    std::filesystem::create_directories(www());
    auto server = spawn_process({.program = "python3",
                                 .args = {source_dir() + "/tests/desktop/https_fixture.py", www().string(),
                                          (d / "tls.crt").string(), (d / "tls.key").string(), (d / "port").string()},
                                 .env_remove = {},
                                 .in = Stdio::null()});
    if (!server) FAIL() << "the HTTPS fixture did not start: " << server.error();
    server_.emplace(std::move(server).value());
    // The fixture renames its port file into place once it listens.
    const auto port_file = d / "port";
    if (!wait_until("the HTTPS fixture's port file",
                    [&] { return std::filesystem::exists(port_file) || server_->try_wait(); }))
      FAIL() << "the HTTPS fixture did not say its port";
    if (auto ended = server_->try_wait()) FAIL() << "the HTTPS fixture ended at start with exit code " << *ended;
    const std::string port = read_text(port_file);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      FAIL() << "the HTTPS fixture's port file holds \"" << port << "\", not a port";
    base = "https://127.0.0.1:" + port;
  }

  std::optional<Child> server_;
};

}  // namespace vm::testing
