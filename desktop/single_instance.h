// One running instance per user and application identifier. The first start
// holds a lock file and listens on a Unix socket beside it; a later start
// finds the lock taken, passes its argument list and working folder through
// the socket, and ends. Both live in $XDG_RUNTIME_DIR when it names a folder
// of this user, else in /tmp/velmarin-<uid>, a folder of mode 0700 that must
// belong to this user:
//
//   <folder>/<identifier>.lock      held with flock() for the first's life
//   <folder>/<identifier>.instance  the hand-over socket
//
// The lock and the socket are close-on-exec, so a restart of the program by
// exec() gives them up and the new image claims them again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace desktop {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's side: the held lock and the listening socket.
class InstanceListener {
 public:
  InstanceListener(vm::UniqueFd lock, vm::UniqueFd socket, std::filesystem::path socket_path);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts a thread that accepts hand-overs and calls `on_handover` on that
  // thread for each well-formed one, after acknowledging it. Called once.
  void serve(std::function<void(Handover)> on_handover);

 private:
  vm::UniqueFd lock_, socket_, wake_read_, wake_write_;
  std::filesystem::path socket_path_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set when this process is the first instance; null after a hand-over.
  std::unique_ptr<InstanceListener> listener;
  bool handed_over() const { return listener == nullptr; }
};

// The folder that holds the lock and the socket, created when needed. Fails
// when it cannot be made or belongs to someone else.
vm::Result<std::filesystem::path> single_instance_dir();

// Claims the instance for `identifier`. When another instance holds it,
// passes `handover` to that one (waiting a few seconds at most for it to
// answer) and answers a claim without listener. Fails, touching nothing the
// first instance owns, when the folder, the lock or the socket cannot be
// set up; the caller then runs without the hand-over.
vm::Result<InstanceClaim> claim_single_instance(std::string_view identifier, const Handover& handover);

}  // namespace desktop
