// Test program: the sshd fixture with running services, for the tests that
// are not written in C++ (the window's end-to-end test of the server
// screen). It starts a fresh server, prints one JSON line
//
//   {"port":N,"live_port":N,"paper_port":N,"root":"...","data_dir":"...","units":"..."}
//
// and runs until its standard input closes or it is told to end (SIGTERM,
// SIGINT); then it stops sshd and everything the services started.
//
//   server_fixture CADDY_STORAGE_FOLDER [PUBLIC_ADDRESS]
//
// With PUBLIC_ADDRESS, sshd listens on that address too (the caller's
// network namespace has it), as a rented server does on its public one.
//
// Exits 77 when the fixture cannot run here (not root, no unshare).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/server/ssh_server.h"

namespace {

void on_signal(int) {}  // only interrupts the wait

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: server_fixture CADDY_STORAGE_FOLDER [PUBLIC_ADDRESS]\n");
    return 2;
  }
  const std::string why = vm::testing::SshServer::unavailable_reason();
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 77;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the read below returns
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  vm::testing::SshServer server(
      vm::testing::RunningServices{.caddy_storage = argv[1], .public_address = argc == 3 ? argv[2] : ""});
  if (!server.start()) {
    std::fprintf(stderr, "sshd would not start:\n%s\n", server.log().c_str());
    return 1;
  }
  std::printf("{\"port\":%u,\"live_port\":%u,\"paper_port\":%u,\"root\":%s,\"data_dir\":%s,\"units\":%s}\n",
              server.port(), server.live_port(), server.paper_port(), json_text(server.root().string()).c_str(),
              json_text(server.data_dir().string()).c_str(), json_text((server.root() / "units").string()).c_str());
  std::fflush(stdout);

  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    break;  // closed, or interrupted by a signal
  }
  server.stop();
  return 0;
}
