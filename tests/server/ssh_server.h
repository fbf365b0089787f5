// Test support: a real OpenSSH server on 127.0.0.1 that plays the user's
// Linux server, without touching this machine's system.
//
// sshd runs in a private mount namespace (unshare -m, so the tests need
// root) in which /home/torvessan, /tmp, /run, /etc/passwd, /etc/group and
// /etc/sudoers are this fixture's own folders and files and /root is an empty home;
// everything else is the real system, left alone. Sessions get a PATH whose
// first folder holds fakes of systemctl, journalctl, useradd, apt-get, caddy
// and sleep: unit state lives in files of the fixture (a unit can be told to
// refuse to stop). The installer's system files go under a scratch root
// through TORVESSAN_SYSROOT.
//
// Built with RunningServices, the fixture's systemctl is a small service
// manager instead: it runs what the installer's unit files say (as the
// unit's user, with its environment file, in a session of its own) and the
// real caddy with the installer's Caddyfile (a reload goes through caddy's
// admin endpoint, as Debian's unit reloads it), so the bots really answer on
// their ports and behind caddy's HTTPS front; caddy and sleep are the real
// programs then. Whatever it started is ended by stop().
//
// sshd alone can stop and start again (stop_sshd, start_sshd), as a server
// whose daemon stops or whose network drops, while the namespace and
// whatever runs in it (the services, an installer whose link was cut) go on.
//
// One server per fixture object, on a free loopback port; it is stopped by
// the destructor and dies with the test process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vm::testing {

// A loopback port that nothing listened on a moment ago.
uint16_t free_loopback_port();

// Where caddy keeps its certificate authority when the services run; a
// folder outside /tmp, /home and /root, so both sides see it at one path.
struct RunningServices {
  std::filesystem::path caddy_storage;
  // A further address sshd listens on, as a rented server's public one
  // (the caller's network namespace has it on its loopback device); none
  // when empty.
  std::string public_address = {};
};

class SshServer {
 public:
  SshServer();
  explicit SshServer(RunningServices services);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Why the server cannot run here (not root, no unshare), or empty.
  static std::string unavailable_reason();

  // Starts sshd; answers false (with the log in `log()`) when it would not.
  bool start();
  void stop();

  // Stops sshd and drops every connection it holds (its sessions' processes
  // end at once, so each client sees its connection closed); the namespace
  // and every other process in it run on. Answers once no sshd runs there.
  void stop_sshd();
  // Starts sshd again after stop_sshd, on the same port and addresses in the
  // same namespace; answers false (with the log in `log()`) when it would not.
  bool start_sshd();

  uint16_t port() const { return port_; }
  // Where the installed bots listen on this server (free loopback ports).
  uint16_t live_port() const { return live_port_; }
  uint16_t paper_port() const { return paper_port_; }
  // The address as a user types it: "root@127.0.0.1:PORT".
  std::string address() const;

  // Lets the given public-key text log in as root and as every login that
  // add_login made (replaces earlier keys).
  void authorize(const std::string& public_key);

  // A further login account on the server (home /tmp, shell /bin/sh), with
  // password-less sudo when asked; it lasts until reset_state.
  void add_login(const std::string& name, uid_t uid, bool password_less_sudo);
  // The address as a user types it for that login: "NAME@127.0.0.1:PORT".
  std::string address_for(const std::string& user) const;

  // Back to a server that has never seen the bots: empty data folder, no
  // units, no service user or further logins, no system files.
  void reset_state();

  // The server's folders as this process sees them.
  std::filesystem::path root() const { return dir_; }
  std::filesystem::path torvessan_home() const { return dir_ / "home-torvessan"; }
  std::filesystem::path data_dir() const { return torvessan_home() / "data"; }
  std::filesystem::path sysroot() const { return dir_ / "sysroot"; }
  // The upload folders (server_layout::kUploadPrefix, then ".*") in the server's /tmp.
  std::vector<std::string> install_folders() const;

  // Fake systemd: unit state as files.
  bool unit_active(const std::string& unit) const;
  bool unit_enabled(const std::string& unit) const;
  void set_unit_active(const std::string& unit, bool active);
  void set_unit_stuck(const std::string& unit, bool stuck);  // refuses to stop
  // Every systemctl call hangs (writing to its error output, so it ends once
  // the session is gone); the fixture's service manager has no such state.
  void set_systemctl_hangs(bool hangs);
  // Every systemctl call prints without end (zero bytes), on its output or
  // its error output, or none does; the fixture's service manager has no
  // such state.
  enum class Flood { None, Output, Errors };
  void set_systemctl_floods(Flood flood);
  // While held, every systemctl call that would change a unit (all but
  // is-active and is-enabled) waits, for four times the
  // tests' shared deadline at most, so an installer can be caught before it
  // starts the bots; it goes on once the hold is lifted.
  void set_services_held(bool held);
  // With RunningServices: while held, the call that starts `unit` waits once
  // the unit runs (as long at most), so a test can act between the unit's
  // start and whatever its caller does next.
  void set_unit_held_once_started(const std::string& unit, bool held);
  void set_journal(const std::string& unit, const std::string& text);
  std::string systemctl_calls() const;

  // The uid the fake useradd gives the service user.
  static constexpr uid_t kServiceUid = 64123;

  std::string log() const;

  // Whether a process of this server (one in its mount namespace) runs with
  // `word` among its arguments.
  bool runs_with_argument(const std::string& word) const;

 private:
  void stop_services();
  // Waits until sshd (`pid_`) accepts on the port, or ended; on the tests'
  // shared deadline.
  bool wait_until_listening();

  std::filesystem::path dir_;
  bool services_run_ = false;
  std::string public_address_;
  uint16_t port_ = 0, live_port_ = 0, paper_port_ = 0;
  pid_t pid_ = -1;
  // The namespace's mount namespace, held open from the first start so it
  // outlasts sshd (a start after stop_sshd enters it).
  int namespace_fd_ = -1;
};

}  // namespace vm::testing
