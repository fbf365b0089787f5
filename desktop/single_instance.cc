#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace desktop {
namespace {

using vm::UniqueFd;

constexpr std::size_t kMaxMessage = 64 * 1024;

bool owned_private_dir(const std::filesystem::path& dir, bool require_private) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !require_private || (st.st_mode & 077) == 0;
}

vm::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return vm::fail("the instance socket path " + text + " is too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Reads until a line feed, the peer's end, the size cap or the time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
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
  return nl == std::string::npos ? std::string() : data.substr(0, nl);
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The second start's side. The first instance may be between taking the lock
// and listening, so a refused connection is tried again for a while.
void hand_over(const std::filesystem::path& socket_path, const Handover& handover) {
  auto addr = socket_address(socket_path);
  if (!addr) return;
  nlohmann::json message = {{"args", handover.args}, {"cwd", handover.cwd}};
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (send_all(fd.get(), line)) (void)read_line(fd.get(), std::chrono::seconds(5));
      return;
    }
    ::usleep(100 * 1000);
  }
}

}  // namespace

vm::Result<std::filesystem::path> single_instance_dir() {
  if (auto runtime = vm::env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path dir(*runtime);
    if (dir.is_absolute() && owned_private_dir(dir, false)) return dir;
  }
  std::filesystem::path dir = "/tmp/velmarin-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return vm::fail("cannot create " + dir.string() + ": " + vm::last_os_error_text());
  if (!owned_private_dir(dir, true))
    return vm::fail(dir.string() + " is not a private folder of this user");
  return dir;
}

vm::Result<InstanceClaim> claim_single_instance(std::string_view identifier, const Handover& handover) {
  auto dir = single_instance_dir();
  if (!dir) return std::move(dir).take_error();
  const std::filesystem::path lock_path = *dir / (std::string(identifier) + ".lock");
  const std::filesystem::path socket_path = *dir / (std::string(identifier) + ".instance");
  auto addr = socket_address(socket_path);
  if (!addr) return std::move(addr).take_error();

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return vm::fail("cannot open " + lock_path.string() + ": " + vm::last_os_error_text());
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return vm::fail("cannot lock " + lock_path.string() + ": " + vm::last_os_error_text());
    hand_over(socket_path, handover);
    return InstanceClaim{};
  }

  // We hold the lock, so a socket file left here belongs to an instance that
  // has ended.
  ::unlink(socket_path.c_str());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return vm::fail("cannot create the instance socket: " + vm::last_os_error_text());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return vm::fail("cannot bind " + socket_path.string() + ": " + vm::last_os_error_text());
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(sock.get(), 8) != 0)
    return vm::fail("cannot listen on " + socket_path.string() + ": " + vm::last_os_error_text());
  return InstanceClaim{std::make_unique<InstanceListener>(std::move(lock), std::move(sock), socket_path)};
}

InstanceListener::InstanceListener(UniqueFd lock, UniqueFd socket, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

InstanceListener::~InstanceListener() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
    thread_.join();
  }
  ::unlink(socket_path_.c_str());
}

void InstanceListener::serve(std::function<void(Handover)> on_handover) {
  thread_ = std::thread([this, on_handover = std::move(on_handover)] {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int ready = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string line = read_line(conn.get(), std::chrono::seconds(2));
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      Handover handover;
      if (auto it = message.find("args"); it != message.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) handover.args.push_back(a.get<std::string>());
      if (auto it = message.find("cwd"); it != message.end() && it->is_string()) handover.cwd = it->get<std::string>();
      (void)send_all(conn.get(), "ok\n");
      on_handover(std::move(handover));
    }
  });
}

}  // namespace desktop
