/*
 * The lock decides who holds the name; the socket only carries lines. claim_single_instance tries
 * the lock first: the winner replaces the socket file, listens and gets an InstanceChannel, while
 * a later start runs send_to_holder. Its line is read by the holder's next_message, and
 * acknowledge writes "ok" back over the same connection. An InstanceMessage owns that connection,
 * so dropping it unacknowledged ends the sender's wait.
 */
#include "platform/instance_claim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace vm {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

bool owned_private_dir(const std::filesystem::path& dir, bool require_private) {
  struct stat st {};
  // lstat describes a link itself, so a link at the name is refused even when it points to a
  // folder of this user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Mode 0750 leaves 050 and is refused where privacy is required; 0700 leaves 0.
  return !require_private || (st.st_mode & 077) == 0;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The closing zero byte must fit too: of Linux's 108 bytes, a path may use 107.
  if (text.size() >= sizeof addr.sun_path) return fail("the instance socket path " + text + " is too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Reads until a line feed, the peer's end, the size cap or the time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    // Worked out anew each round, so a peer that sends byte by byte cannot stretch the wait past
    // the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = data.find('\n');
  // Text without a line feed is dropped, so an empty answer stands for a time-out, an early end or
  // an overlong line as well as an empty one.
  return nl == std::string::npos ? std::string() : data.substr(0, nl);
}

bool send_all(int fd, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes sending to a closed peer an error return; SIGPIPE would by default end
    // the process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr auto kAcknowledgeTimeout = std::chrono::seconds(5);

// The later start's side: whether the holder acknowledged the line. The
// holder may be between taking the lock and listening, so a missing or
// refusing socket is tried again for a while. A stopped holder's queue of
// connections fills up, so a connection that cannot be queued within the
// time-out is given up on instead of waited for.
bool send_to_holder(const sockaddr_un& addr, std::string_view line) {
  const std::string message = std::string(line) + "\n";
  // Fifty attempts with pauses of 100 ms give the holder about five seconds to start listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    OwnedHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    timeval limit{static_cast<time_t>(kAcknowledgeTimeout.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Once connected, the result is final: no further attempt follows, so the holder does not get
    // the line twice.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return send_all(fd.get(), message) && read_line(fd.get(), kAcknowledgeTimeout) == "ok";
    if (errno != ECONNREFUSED && errno != ENOENT && errno != EINTR) return false;
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace

Result<std::filesystem::path> single_instance_dir(std::string_view program) {
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path dir(*runtime);
    if (dir.is_absolute() && owned_private_dir(dir, false)) return dir;
  }
  std::filesystem::path dir = "/tmp/" + std::string(program) + "-" + std::to_string(::getuid());
  // An existing name is no failure yet; the check below decides whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + dir.string() + ": " + last_os_error_text());
  if (!owned_private_dir(dir, true)) return fail(dir.string() + " is not a private folder of this user");
  return dir;
}

Result<InstanceClaim> claim_single_instance(std::string_view program, std::string_view name, std::string_view line) {
  auto dir = single_instance_dir(program);
  if (!dir) return std::move(dir).take_error();
  const std::filesystem::path lock_path = *dir / (std::string(name) + ".lock");
  const std::filesystem::path socket_path = *dir / (std::string(name) + ".instance");
  auto addr = socket_address(socket_path);
  if (!addr) return std::move(addr).take_error();

  // A failing return below closes this handle and so gives the name up; on success the channel
  // takes it over.
  OwnedHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail("cannot open " + lock_path.string() + ": " + last_os_error_text());
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("cannot lock " + lock_path.string() + ": " + last_os_error_text());
    return InstanceClaim{.channel = nullptr, .acknowledged = send_to_holder(*addr, line)};
  }

  // We hold the lock, so a socket file left here belongs to a holder that
  // has ended.
  ::unlink(socket_path.c_str());
  OwnedHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail("cannot create the instance socket: " + last_os_error_text());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail("cannot bind " + socket_path.string() + ": " + last_os_error_text());
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(sock.get(), 8) != 0)
    return fail("cannot listen on " + socket_path.string() + ": " + last_os_error_text());
  return InstanceClaim{std::make_unique<InstanceChannel>(std::move(lock), std::move(sock), socket_path)};
}

InstanceChannel::InstanceChannel(OwnedHandle lock, OwnedHandle socket, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

// The body runs before the members are destroyed, so the socket file goes while the lock is still
// held. Removed later, it could be the next holder's.
InstanceChannel::~InstanceChannel() { ::unlink(socket_path_.c_str()); }

void InstanceChannel::close() {
  char byte = 0;
  // The byte is never read back, so the pipe stays readable and later calls of next_message see it
  // too.
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), &byte, 1);
}

void acknowledge(InstanceMessage message) {
  if (message.peer.valid()) (void)send_all(message.peer.get(), "ok\n");
}

std::optional<InstanceMessage> InstanceChannel::next_message() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int ready = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The pipe is looked at before the socket, so close() wins over a connection that waits at the
    // same moment.
    if (ready < 0 || (fds[1].revents & POLLIN)) return std::nullopt;
    if (!(fds[0].revents & POLLIN)) continue;
    OwnedHandle conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    // Connections are read one after another, so a silent one delays the rest by two seconds at
    // most.
    std::string line = read_line(conn.get(), std::chrono::seconds(2));
    // Going on closes the connection, and its sender reports no acknowledgement.
    if (line.empty()) continue;
    return InstanceMessage{std::move(line), std::move(conn)};
  }
}

}  // namespace vm
