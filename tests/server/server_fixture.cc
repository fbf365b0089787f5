// Test program: the sshd fixture with running services, for the tests that
// are not written in C++ (the window's end-to-end test of the server
// screen). It starts a fresh server, prints one JSON line
//
//   {"port":N,"live_port":N,"paper_port":N,"root":"...","data_dir":"...","units":"..."}
//
// and runs until its standard input closes or it is told to end (SIGTERM,
// SIGINT); then it stops sshd and everything the services started.
//
// Meanwhile it takes commands on its standard input, one a line, and
// answers each with one line once it is done:
//
//   stop-sshd   sshd stops and every connection it holds drops, as when the
//               server's daemon stops or its network goes; the services (and
//               whatever else runs on the server) go on. "sshd stopped"
//   start-sshd  sshd listens again on the same port. "sshd started", or
//               "error: " and why
//   hold-services     every systemctl call that would change a unit waits,
//                     so an installer stops before it starts the bots
//                     (SshServer::set_services_held). "services held"
//   release-services  they go on. "services released"
//   hold-started UNIT     the call that starts UNIT waits once the unit runs
//                         (SshServer::set_unit_held_once_started). "UNIT held"
//   release-started UNIT  it goes on. "UNIT released"
//
// Anything else is answered "error: " and what it did not understand.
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

// The one-line answer to a command on standard input, once it is done.
std::string answer(vm::testing::SshServer& server, const std::string& command) {
  if (command == "stop-sshd") {
    server.stop_sshd();
    return "sshd stopped";
  }
  if (command == "start-sshd") {
    if (server.start_sshd()) return "sshd started";
    std::string log = server.log();
    if (log.size() > 400) log = log.substr(log.size() - 400);
    for (char& c : log)
      if (c == '\n') c = ' ';
    return "error: sshd would not start again: " + log;
  }
  if (command == "hold-services" || command == "release-services") {
    const bool held = command == "hold-services";
    server.set_services_held(held);
    return held ? "services held" : "services released";
  }
  for (const char* verb : {"hold-started ", "release-started "}) {
    const std::string word = verb;
    if (command.rfind(word, 0) != 0) continue;
    const std::string unit = command.substr(word.size());
    if (unit.empty() || unit.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos)
      return "error: not a unit name: " + unit;
    const bool held = word == "hold-started ";
    server.set_unit_held_once_started(unit, held);
    return unit + (held ? " held" : " released");
  }
  return "error: no such command: " + command;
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

  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;  // closed, or interrupted by a signal
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::printf("%s\n", answer(server, line).c_str());
      std::fflush(stdout);
    }
  }
  server.stop();
  return 0;
}
