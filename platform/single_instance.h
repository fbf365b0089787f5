// One holder per user and name at a time, and the channel through which a
// later start speaks to the holder. The first start holds a lock file and
// listens on a Unix socket beside it; a later start finds the lock taken
// and sends one line through the socket. Both live in $XDG_RUNTIME_DIR when
// it names a folder of this user, else in /tmp/velmarin-<uid>, a folder of
// mode 0700 that must belong to this user:
//
//   <folder>/<name>.lock      held with flock() for the holder's life
//   <folder>/<name>.instance  the socket
//
// The lock and the socket are close-on-exec, so a restart of the program
// gives them up and the new image claims them again. What the line says is
// the caller's business.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace vm {

// The holder's side: the held lock and the listening socket. The socket
// file goes when this does.
class InstanceChannel {
 public:
  InstanceChannel(OwnedHandle lock, OwnedHandle socket, std::filesystem::path socket_path);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Blocks until a later start has sent its line (up to 64 KiB, without the
  // line feed), acknowledges it and answers it; none once close() was called
  // or the socket failed. One thread at a time.
  std::optional<std::string> next_message();

  // Makes a waiting next_message (and every later one) answer none. Any thread.
  void close();

 private:
  OwnedHandle lock_, socket_, wake_read_, wake_write_;
  std::filesystem::path socket_path_;
};

struct InstanceClaim {
  // Set when this process holds the name; null when another one does and
  // has been sent the line.
  std::unique_ptr<InstanceChannel> channel;
};

// The folder that holds the lock and the socket, created when needed. Fails
// when it cannot be made or belongs to someone else.
Result<std::filesystem::path> single_instance_dir();

// Claims `name`. When another process holds it, sends it `line` (waiting a
// few seconds at most for the acknowledgement; a holder that does not answer
// is given up on) and answers a claim without channel. Fails, touching
// nothing the holder owns, when the folder, the lock or the socket cannot be
// set up.
Result<InstanceClaim> claim_single_instance(std::string_view name, std::string_view line);

}  // namespace vm
