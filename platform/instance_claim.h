// One holder per user and name at a time, and the channel through which a
// later start speaks to the holder. The first start holds a lock file and
// listens on a Unix socket beside it; a later start finds the lock taken
// and sends one line through the socket. Both live in $XDG_RUNTIME_DIR when
// it names a folder of this user, else in /tmp/<program>-<uid> (the
// program's name as the caller gives it), a folder of mode 0700 that must
// belong to this user:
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

// A later start's line, and the connection on which that start waits for
// the holder to take it.
struct InstanceMessage {
  std::string line;
  OwnedHandle peer;
};

// Tells the later start that its line was taken, and closes the connection.
// Any thread. A message dropped without this tells that start the holder is
// not answering.
void acknowledge(InstanceMessage message);

// The holder's side: the held lock and the listening socket. The socket
// file goes when this does.
class InstanceChannel {
 public:
  InstanceChannel(OwnedHandle lock, OwnedHandle socket, std::filesystem::path socket_path);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Blocks until a later start has sent its line (up to 64 KiB, without the
  // line feed) and answers it, to be acknowledged by whoever handles it;
  // none once close() was called or the socket failed. One thread at a time.
  std::optional<InstanceMessage> next_message();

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
  // Without channel: whether the holder acknowledged the line in time. A
  // holder that is stopped or whose handler hangs does not.
  bool acknowledged = false;
};

// The folder that holds the lock and the socket for `program` (a plain file
// name, such as the program's name in lower case), created when needed.
// Fails when it cannot be made or belongs to someone else.
Result<std::filesystem::path> single_instance_dir(std::string_view program);

// Claims `name` in the folder of `program`. When another process holds it,
// sends it `line` (waiting a few seconds at most for the acknowledgement; a
// holder that does not answer is given up on) and answers a claim without
// channel, saying whether the holder acknowledged. Fails, touching nothing
// the holder owns, when the folder, the lock or the socket cannot be set up.
Result<InstanceClaim> claim_single_instance(std::string_view program, std::string_view name, std::string_view line);

}  // namespace vm
