/*
 * Runs a private sshd in a mount namespace of its own, so that installer code can be tried over
 * real ssh without touching the host's accounts, homes or services. The constructor lays out a
 * temporary folder of scripts and account files; start() writes the sshd configuration and
 * launches a shell script that mounts the folder over system paths and then becomes sshd. Test and
 * server talk through files: the setters create or remove marker files that the scripted systemctl
 * looks at, and the getters read what the scripts left. start() must succeed before stop_sshd()
 * and start_sshd() can take the server down and bring it back in the same namespace.
 */
#include "tests/server/ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/server_layout.h"
#include "tests/support/started_process.h"
#include "tests/support/wait.h"

namespace vm::testing {

namespace fs = std::filesystem;

namespace {

// Inside the namespace the fixture folder is always /home/.fixture.
constexpr const char* kInside = "/home/.fixture";

// Replaces the whole text, making parent folders as needed. The unnamed stream closes at the end
// of its statement, so the text is on file before the mode is set. An existing file is truncated,
// not swapped for a new one, so a bind mount of it goes on showing the current text.
void write(const fs::path& path, const std::string& text,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers rely
// on this for logs nobody has written yet.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Who may use sudo on the fixture's server: root, and the logins that
// add_login gives password-less sudo. The environment that tells the
// installer where its system files go survives sudo.
const char kSudoers[] = "Defaults env_reset\nDefaults env_keep += \"TORVESSAN_*\"\nroot ALL=(ALL:ALL) ALL\n";

// Mode 0440, the mode sudo by default expects of its sudoers file.
const fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read;

// Mode 0755. It serves folders as well as scripts, since logins other than root must be able to
// pass through them.
const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;

// The first argument is the fixture folder. Mounts are made private first, or the later ones could
// spread to the host. The tmpfs on /home has to come before the folders made in it. The mount over
// /tmp comes last because the fixture folder normally lies beneath the real /tmp, and its path
// stops resolving once /tmp is covered. The closing exec keeps the process id, so the child that
// start() forked becomes sshd itself.
const char kNamespaceScript[] = R"(set -e
f="$1"
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/sshd
mount -t tmpfs -o mode=700 tmpfs /root
mount -t tmpfs -o mode=755 tmpfs /home
mkdir -p /home/.fixture /home/torvessan
mount --bind "$f" /home/.fixture
mount --bind "$f/home-torvessan" /home/torvessan
mount --bind "$f/passwd" /etc/passwd
mount --bind "$f/group" /etc/group
if [ -e /etc/sudoers ]; then mount --bind "$f/sudoers" /etc/sudoers; fi
mount --bind "$f/tmp" /tmp
exec /usr/sbin/sshd -D -f /home/.fixture/sshd_config -E /home/.fixture/sshd.log
)";

// The fixture's systemctl, in one of two ways. "files" (the plain fixture):
// a unit is active while UNIT.active exists; UNIT.stuck makes it ignore stop
// requests and UNIT.fail-start makes its starts fail. "processes"
// (RunningServices): a small service manager, under which a unit is active
// while the session it started in is alive; its process id (the session's)
// is kept in UNIT.pid, its output goes to UNIT.journal. Either way a unit is
// enabled while UNIT.enabled exists, and every call is written to calls.log.
// While "hang" exists every call hangs, until its session's output is gone
// (ssh went away) or the tests' shared deadline passed; while "hold" exists
// every call that would change a unit waits, and with "processes" a start
// of a unit waits once the unit runs while UNIT.hold-started exists.
const char kSystemctl[] = R"SH(#!/usr/bin/env bash
state=/home/.fixture/units
manager=@MANAGER@
mkdir -p "$state"
echo "systemctl $*" >>"$state/calls.log"
if [ -e "$state/hang" ]; then
  i=0; while [ $i -lt @HANG_TICKS@ ] && printf . >&2; do /bin/sleep 0.2; i=$((i+1)); done; exit 1
fi
# While "flood" or "flood-errors" exists every call prints without end, on
# its output or its error output, until nobody reads it.
[ -e "$state/flood" ] && exec cat /dev/zero
[ -e "$state/flood-errors" ] && exec cat /dev/zero >&2
# While "hold" exists a call that would change a unit waits (one that only
# asks answers at once), for four times the tests' shared deadline at most:
# a test holds the server for several of its own waits.
case "$1" in
  is-active|is-enabled) ;;
  *) i=0; while [ -e "$state/hold" ] && [ $i -lt @HOLD_TICKS@ ]; do /bin/sleep 0.2; i=$((i+1)); done ;;
esac
cmd="$1"; shift
now=0; quiet=0; names=()
for a in "$@"; do
  case "$a" in
    --now) now=1 ;;
    --quiet|-q) quiet=1 ;;
    -*) ;;
    *) names+=("${a%.service}") ;;
  esac
done
if [ "$manager" = files ]; then
  alive() { [ -e "$state/$1.active" ]; }
  start() { [ -e "$state/$1.fail-start" ] && return 1; touch "$state/$1.active"; }
  stop() { [ -e "$state/$1.stuck" ] || rm -f "$state/$1.active"; }
  # A start that a command asked for says so when it fails; one that
  # enable --now makes does not.
  start_job() { start "$1" || { echo "Job for $1.service failed." >&2; return 1; }; }
  restart() { start_job "$1"; }
  reload() { start_job "$1"; }
  reload_or_restart() { start_job "$1"; }
else
  unit_dir="${TORVESSAN_SYSROOT:-}/etc/systemd/system"
  caddy_storage="@CADDY_STORAGE@"
  # A process id passes to another program once its process is gone, so
  # beside the session leader's id in UNIT.pid its start time
  # (/proc/PID/stat) is kept in UNIT.started: together they name that one
  # process, and nothing else is ever signalled.
  started() {
    local s
    s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    s="${s##*) }"
    read -r -a s <<<"$s"
    [ "${s[0]}" != Z ] && echo "${s[19]}"
  }
  alive() {
    local pid start
    [ -s "$state/$1.pid" ] && [ -s "$state/$1.started" ] && read -r pid <"$state/$1.pid" &&
      read -r start <"$state/$1.started" && [ "$(started "$pid")" = "$start" ]
  }
  field() { sed -n "s/^$1=//p" "$2" | tail -n 1; }
  start() {
    local u="$1" user=root dir=/ envfile="" line
    local -a run vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root)
    alive "$u" && return 0
    if [ "$u" = caddy ]; then
      run=(caddy run --adapter caddyfile --config "${TORVESSAN_SYSROOT:-}/etc/caddy/Caddyfile")
      vars+=(XDG_DATA_HOME="$caddy_storage/data" XDG_CONFIG_HOME="$caddy_storage/config")
    else
      local f="$unit_dir/$u.service"
      [ -f "$f" ] || { echo "Unit $u.service not found." >&2; return 5; }
      read -r -a run <<<"$(field ExecStart "$f")"
      user="$(field User "$f")"; user="${user:-root}"
      dir="$(field WorkingDirectory "$f")"; dir="${dir:-/}"
      envfile="$(field EnvironmentFile "$f")"
      while read -r line; do [ -n "$line" ] && vars+=("$line"); done < <(field Environment "$f")
      if [ -n "$envfile" ]; then
        while read -r line; do [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && vars+=("$line"); done <"$envfile"
      fi
    fi
    local uid gid
    uid="$(id -u "$user")" && gid="$(id -g "$user")" || { echo "no user $user" >&2; return 1; }
    (
      cd "$dir" || exit 1
      exec setsid env -i "${vars[@]}" setpriv --reuid="$uid" --regid="$gid" --clear-groups "${run[@]}" \
        </dev/null >>"$state/$u.journal" 2>&1
    ) &
    echo $! >"$state/$u.pid"
    started $! >"$state/$u.started"
    # Started means running a moment later: a command that fails at once fails the start.
    local i
    for i in 1 2 3 4 5; do
      alive "$u" || { echo "Job for $u.service failed." >&2; return 1; }
      /bin/sleep 0.1
    done
    # While UNIT.hold-started exists the start, done, waits (as the hold above).
    i=0; while [ -e "$state/$u.hold-started" ] && [ $i -lt @HOLD_TICKS@ ]; do /bin/sleep 0.2; i=$((i+1)); done
    return 0
  }
  # The unit's session is signalled only while its leader is the process
  # recorded (a group id cannot pass to anyone else while its leader lives).
  stop() {
    local u="$1" pid i
    alive "$u" || { rm -f "$state/$u.pid" "$state/$u.started"; return 0; }
    read -r pid <"$state/$u.pid"
    kill -TERM -- "-$pid" 2>/dev/null
    # Plays the service manager's own stop timeout, not a wait of the tests:
    # the unit is stopped either way, and a longer one would let a stop of
    # both bots outlast the app's limit for it.
    for i in $(seq 1 300); do alive "$u" || break; /bin/sleep 0.1; done
    alive "$u" && kill -KILL -- "-$pid" 2>/dev/null
    rm -f "$state/$u.pid" "$state/$u.started"
  }
  start_job() { start "$1"; }
  restart() { stop "$1"; start "$1"; }
  # As Debian's caddy.service reloads (its ExecReload, through caddy's admin
  # endpoint); the bots' units have no reload.
  reload() {
    [ "$1" = caddy ] || { echo "Job type reload is not applicable for unit $1.service." >&2; return 1; }
    alive caddy || { echo "caddy.service is not active, cannot reload." >&2; return 1; }
    caddy reload --adapter caddyfile --config "${TORVESSAN_SYSROOT:-}/etc/caddy/Caddyfile" --force \
      >>"$state/caddy.journal" 2>&1
  }
  reload_or_restart() { if alive "$1"; then reload "$1"; else start "$1"; fi; }
fi
rc=0
case "$cmd" in
  is-active)
    for u in "${names[@]}"; do
      if alive "$u"; then ((quiet)) || echo active; else ((quiet)) || echo inactive; rc=3; fi
    done ;;
  is-enabled)
    for u in "${names[@]}"; do [ -e "$state/$u.enabled" ] || rc=1; done ;;
  start)
    for u in "${names[@]}"; do start_job "$u" || rc=1; done ;;
  restart|try-restart)
    for u in "${names[@]}"; do restart "$u" || rc=1; done ;;
  reload)
    for u in "${names[@]}"; do reload "$u" || rc=1; done ;;
  reload-or-restart)
    for u in "${names[@]}"; do reload_or_restart "$u" || rc=1; done ;;
  stop)
    for u in "${names[@]}"; do stop "$u"; done ;;
  enable)
    for u in "${names[@]}"; do touch "$state/$u.enabled"; if ((now)); then start "$u" || rc=1; fi; done ;;
  disable)
    for u in "${names[@]}"; do rm -f "$state/$u.enabled"; if ((now)); then stop "$u"; fi; done ;;
  *) ;;
esac
exit $rc
)SH";

// Prints the end of UNIT.journal, ten lines unless -n says otherwise. A unit without a journal
// prints nothing and the call still succeeds.
const char kJournalctl[] = R"(#!/usr/bin/env bash
unit=""; n=10
while (($#)); do
  case "$1" in
    -u) unit="${2%.service}"; shift 2 ;;
    -n) n="$2"; shift 2 ;;
    *) shift ;;
  esac
done
tail -n "$n" "/home/.fixture/units/$unit.journal" 2>/dev/null
exit 0
)";

// Takes the last argument as the name and gives it the fixed id 64123. The lines are appended in
// place because /etc/passwd and /etc/group are bind mounts here, and a mounted file cannot be
// replaced by renaming another over it. reset_state() drops them again.
const char kUseradd[] = R"(#!/usr/bin/env bash
echo "useradd $*" >>/home/.fixture/units/calls.log
name="${@: -1}"
echo "$name:x:64123:64123::/home/$name:/usr/sbin/nologin" >>/etc/passwd
echo "$name:x:64123:" >>/etc/group
)";

// Installs nothing; the logged line is all a test gets to see of the call.
const char kAptGet[] = R"(#!/usr/bin/env bash
echo "apt-get $*" >>/home/.fixture/units/calls.log
)";

// Accepts any command line until a test creates caddy.invalid among the unit files; from then on
// each call fails, after it has been logged.
const char kCaddy[] = R"(#!/usr/bin/env bash
echo "caddy $*" >>/home/.fixture/units/calls.log
[ -e /home/.fixture/units/caddy.invalid ] && exit 1
exit 0
)";

// Waits are the server's business; here they pass at once.
const char kSleep[] = "#!/bin/sh\nexit 0\n";

// kSystemctl for its way of keeping units, "files" or "processes" (which
// keeps caddy's certificate authority in `caddy_storage`).
std::string systemctl_script(const std::string& manager, const fs::path& caddy_storage) {
  std::string script = kSystemctl;
  // Replaces every occurrence, searching from the start again each time, so a value must not
  // contain its own placeholder or the loop would not end.
  auto put = [&](const std::string& placeholder, const std::string& value) {
    for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;)
      script.replace(at, placeholder.size(), value);
  };
  put("@MANAGER@", manager);
  // Of 0.2 s each.
  put("@HANG_TICKS@", std::to_string(kWaitLimitSeconds.count() * 5));
  // Five ticks make a second. With a shared limit of 60 seconds, for example, a hang lasts at most
  // 300 ticks and a hold at most 1200, which is 240 seconds.
  put("@HOLD_TICKS@", std::to_string(kWaitLimitSeconds.count() * 4 * 5));
  // Only the "processes" branch of the script reads this; for "files" the value has no effect.
  put("@CADDY_STORAGE@", caddy_storage.string());
  return script;
}

}  // namespace

// Finds a port by letting the kernel choose one and closing the socket again. Nothing reserves the
// port afterwards, so another process may take it before it is used; start() therefore tries
// several times.
uint16_t free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port; getsockname then tells which one it gave.
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

namespace {

// True when anything at all listens on the port, not just this fixture's sshd. The caller has to
// find out separately whether its own child is still alive.
bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// Returns an empty string when the fixture can run, otherwise the first obstacle found, worded so
// that a test can give it as its reason for skipping.
std::string SshServer::unavailable_reason() {
  if (::geteuid() != 0) return "the ssh server fixture needs root for its private mount namespace";
  if (!fs::exists("/usr/sbin/sshd")) return "openssh-server is not installed";
  // Really makes a namespace instead of inferring it from the user id, since root in a container
  // may still be refused one.
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) return "unshare -m is not permitted here";
  return {};
}

// The plain constructor runs first and lays out the whole folder; this one then changes only what
// differs. services_run_ makes stop() end the unit processes too, which live in sessions of their
// own and would outlast sshd.
SshServer::SshServer(RunningServices services) : SshServer() {
  services_run_ = true;
  public_address_ = services.public_address;
  write(dir_ / "bin/systemctl", systemctl_script("processes", services.caddy_storage), kExec);
  std::error_code ec;
  // With the scripted caddy and sleep gone from the first folder on PATH, a lookup goes on to the
  // system's own programs, so waits take real time and caddy really serves.
  fs::remove(dir_ / "bin/caddy", ec);
  fs::remove(dir_ / "bin/sleep", ec);
}

// Lays out all that the namespace script mounts or sshd reads. The script runs under set -e, so a
// missing mount source would end it before sshd starts.
SshServer::SshServer() {
  // mkdtemp overwrites the six X characters in the buffer it is given, hence the modifiable
  // string.
  std::string tmpl = (fs::temp_directory_path() / "velmarin-sshd-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  // mkdtemp makes the folder with mode 0700. Others need to pass through it, because sshd opens
  // authorized_keys as the user who logs in.
  fs::permissions(dir_, kExec);
  for (const char* sub : {"home-torvessan", "tmp", "units", "sysroot", "bin"}) fs::create_directories(dir_ / sub);
  // Mode 1777, as on a usual /tmp: any login may create files, but may not remove those of others.
  fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  write(dir_ / "bin/systemctl", systemctl_script("files", {}), kExec);
  write(dir_ / "bin/journalctl", kJournalctl, kExec);
  write(dir_ / "bin/useradd", kUseradd, kExec);
  write(dir_ / "bin/apt-get", kAptGet, kExec);
  write(dir_ / "bin/caddy", kCaddy, kExec);
  write(dir_ / "bin/sleep", kSleep, kExec);
  write(dir_ / "namespace.sh", kNamespaceScript, kExec);
  // The .orig copies stay untouched so that reset_state() can restore from them; the copies
  // without the suffix are the ones mounted into the namespace and changed during tests.
  write(dir_ / "passwd.orig", read("/etc/passwd"));
  write(dir_ / "group.orig", read("/etc/group"));
  write(dir_ / "passwd", read("/etc/passwd"),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  write(dir_ / "group", read("/etc/group"),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Empty at first, so nobody can log in until authorize() has been called.
  write(dir_ / "authorized_keys", "");
  write(dir_ / "sudoers", kSudoers, kReadOnly);
  // The key has no passphrase, since sshd must load it with nobody there to type one.
  std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "host_key").string() + "' >/dev/null 2>&1";
  (void)std::system(keygen.c_str());
}

// Processes are stopped before their folder is removed, as they still write logs and state into
// it. The error code keeps a failed removal from throwing out of the destructor.
SshServer::~SshServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The port is chosen by start(), so take the address only after it has succeeded, and take it
// again after another start().
std::string SshServer::address() const { return "root@127.0.0.1:" + std::to_string(port_); }

// Makes up to five attempts, each with a fresh port, configuration and namespace, and returns
// false if none of them listens. The live and paper ports are chosen once, before the loop, and
// keep their values through all attempts.
bool SshServer::start() {
  live_port_ = free_loopback_port();
  paper_port_ = free_loopback_port();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    std::string inside = kInside;
    std::ostringstream config;
    // The fixture's bin folder leads PATH, which is how its scripts win over the system's programs
    // of the same name. StrictModes is off because sshd would otherwise judge the ownership and
    // modes of the key file and the folders above it. The TORVESSAN variables reach each session
    // from here, and the sudoers text lets them through sudo.
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << (public_address_.empty() ? "" : "ListenAddress " + public_address_ + "\n") << "HostKey " << inside
           << "/host_key\n"
           << "AuthorizedKeysFile " << inside << "/authorized_keys\n"
           << "PidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
           << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\n"
           << "SetEnv PATH=" << inside << "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
           << " TORVESSAN_SYSROOT=" << inside << "/sysroot TORVESSAN_SETTLE_SECONDS=0"
           << " TORVESSAN_LIVE_PORT=" << live_port_ << " TORVESSAN_PAPER_PORT=" << paper_port_ << "\n";
    write(dir_ / "sshd_config", config.str());

    // Built before the fork: the child of a threaded process may only exec.
    const std::string script = (dir_ / "namespace.sh").string(), folder = dir_.string();
    pid_t pid = ::fork();
    // The death signal survives the exec, so sshd ends with the tests. Linux sends it when the
    // thread that forked ends, so start() belongs on a thread that outlives the server's use. Exit
    // code 127 means the exec itself failed, which the wait below notices as a child that has
    // ended.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execlp("unshare", "unshare", "-m", "bash", script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    // Once sshd listens, the script has made its mounts, so this is the moment to take hold of the
    // namespace. The open descriptor keeps the namespace and its mounts alive after sshd is
    // killed, which is what lets start_sshd() enter it again.
    if (wait_until_listening()) {
      // unshare and the script exec'd sshd, so its namespace is pid_'s.
      if (namespace_fd_ < 0)
        namespace_fd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
      return true;
    }
    // Ends and reaps a child that ran into the deadline; for one already reaped, pid_ is -1 and
    // there is nothing to signal.
    stop();
  }
  return false;
}

// Readiness: the port accepts, or sshd gave up (a port taken meanwhile).
bool SshServer::wait_until_listening() {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // Looked at before the port, because a child that lost its port to another program would
    // otherwise seem ready when that program answers. The wait reaps the child, so pid_ is cleared
    // and its id is not signalled later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On a timeout the child is still running and pid_ still names it; both callers end it
  // themselves.
  return false;
}

namespace {

// The namespace a held namespace file names ("mnt:[N]"), or empty.
fs::path namespace_of(int fd) {
  std::error_code ec;
  if (fd < 0) return {};
  // The link of a held namespace file reads like the ns/mnt link of a process inside it, so
  // comparing the two tells whether that process belongs to the fixture.
  fs::path name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : name;
}

// The sshd processes (the listener and every session's) in namespace `ns`.
std::vector<StartedProcess> sshd_processes(const fs::path& ns) {
  std::vector<StartedProcess> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only names made wholly of digits are processes; this also keeps stoi below from being given
    // other text.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    // A process may end between being listed and being looked at. Its links then fail to read and
    // it is skipped.
    if (fs::read_symlink(entry.path() / "ns/mnt", gone) != ns || gone) continue;
    // Matching the executable leaves alone the shells, commands and units that run in the same
    // namespace.
    if (fs::read_symlink(entry.path() / "exe", gone) != "/usr/sbin/sshd" || gone) continue;
    if (auto who = identify_process(std::stoi(name))) found.push_back(*who);
  }
  return found;
}

}  // namespace

// The listener goes first, so no new session starts meanwhile; then every
// session's process is killed until none is left (a connection the listener
// had just taken may still be starting its own).
void SshServer::stop_sshd() {
  // Unlike stop(), this leaves the units running and the namespace descriptor open, so a test can
  // cut the connections and then call start_sshd() to return on the same port.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    // Without the retry, a signal arriving during the wait would leave the child unreaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  const fs::path ns = namespace_of(namespace_fd_);
  if (ns.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    std::vector<StartedProcess> left = sshd_processes(ns);
    // Past the deadline it returns even if some process is left; the caller is not told.
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return;
    for (const StartedProcess& who : left) signal_started(who, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Uses the port and the configuration file of the last start(), so addresses handed out earlier
// hold again. It does nothing if sshd is already running, and fails if no namespace is held.
bool SshServer::start_sshd() {
  if (pid_ > 0) return true;
  if (namespace_fd_ < 0) return false;
  // Built before the fork: the child of a threaded process may only exec.
  // sshd re-executes itself, so it is started by its absolute path.
  const std::string sshd = "/usr/sbin/sshd", config = std::string(kInside) + "/sshd_config",
                    log = std::string(kInside) + "/sshd.log";
  const int ns = namespace_fd_;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Entered in the child because Linux refuses a mount namespace change to a thread that shares
    // its file system state with others. It must come before the exec: the configuration and log
    // paths exist only inside.
    if (::setns(ns, CLONE_NEWNS) != 0 || ::chdir("/") != 0) ::_exit(126);
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-f", config.c_str(), "-E", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  pid_ = pid;
  if (wait_until_listening()) return true;
  // Still positive only after a timeout; a child that ended by itself was reaped while waiting.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return false;
}

// Each UNIT.pid and UNIT.started name a session leader by its id and start
// time; files left by a unit that has ended name nobody, and nothing is sent
// for them.
void SshServer::stop_services() {
  std::error_code ec;
  std::vector<StartedProcess> sessions;
  for (const auto& entry : fs::directory_iterator(dir_ / "units", ec)) {
    if (entry.path().extension() != ".pid") continue;
    fs::path started = entry.path();
    started.replace_extension(".started");
    // Joins the two files into one record: "4711" and "88123" give process id 4711 with start time
    // 88123. If either file is missing or empty, the second number cannot be read and the entry is
    // passed over.
    std::istringstream record(read(entry.path()) + " " + read(started));
    StartedProcess leader;
    // Ids of 1 and below are refused because a group signal negates the id: kill with -1 addresses
    // every process it may signal, and 0 means the caller's own group.
    if (record >> leader.pid >> leader.start_time && leader.pid > 1 &&
        signal_started(leader, SIGTERM, SignalReach::Group))
      sessions.push_back(leader);
    fs::remove(entry.path(), ec);
    fs::remove(started, ec);
  }
  // A grace before SIGKILL that fails nothing, so not the shared deadline:
  // a session still there then is killed all the same.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sessions.empty() && std::chrono::steady_clock::now() < end) {
    // Drops the sessions whose leader has ended, so the loop finishes as soon as the last one does
    // and only the stubborn ones remain for SIGKILL.
    std::erase_if(sessions, [](const StartedProcess& p) { return !still_running(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const StartedProcess& leader : sessions) signal_started(leader, SIGKILL, SignalReach::Group);
}

// May be called repeatedly: pid_ and namespace_fd_ go back to -1, so a second call, such as the
// destructor's, finds nothing left to signal or close. The reset descriptor also makes a later
// start() hold its new namespace.
void SshServer::stop() {
  if (services_run_) stop_services();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (namespace_fd_ >= 0) ::close(namespace_fd_);
  namespace_fd_ = -1;
}

// Readable by all: sshd reads it as the user who logs in.
void SshServer::authorize(const std::string& public_key) {
  // Replaces any earlier key, so one call's key is in force at a time. sshd reads the file at each
  // login, so no restart is needed.
  write(dir_ / "authorized_keys", public_key + "\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::string SshServer::address_for(const std::string& user) const {
  return user + "@127.0.0.1:" + std::to_string(port_);
}

// Takes effect at once on a running server, as the files appended to are the ones mounted in its
// namespace. For "ann" with id 2001 the account line is "ann:*:2001:2001::/tmp:/bin/sh". The "*"
// matches no password, yet is not the "!" that marks an account as locked, which sshd would turn
// away even with a valid key. reset_state() removes these logins.
void SshServer::add_login(const std::string& name, uid_t uid, bool password_less_sudo) {
  const std::string id = std::to_string(uid);
  std::ofstream(dir_ / "passwd", std::ios::binary | std::ios::app)
      << name << ":*:" << id << ":" << id << "::/tmp:/bin/sh\n";
  std::ofstream(dir_ / "group", std::ios::binary | std::ios::app) << name << ":x:" << id << ":\n";
  if (password_less_sudo)
    std::ofstream(dir_ / "sudoers", std::ios::binary | std::ios::app) << name << " ALL=(ALL:ALL) NOPASSWD: ALL\n";
}

void SshServer::reset_state() {
  std::error_code ec;
  // Empties the folders but keeps them. Two of them are mounted in the namespace, and a folder
  // made anew under the same name would not be the one mounted there. Clearing units also removes
  // the marker files, the journals and the call log, so holds and hangs end here too.
  for (const char* sub : {"home-torvessan", "units", "sysroot", "tmp"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / sub, ec)) fs::remove_all(entry.path(), ec);
  }
  fs::permissions(torvessan_home(), kExec, ec);
  // Truncated in place: the namespace's /etc/passwd is a bind mount of these.
  std::ofstream(dir_ / "passwd", std::ios::binary | std::ios::trunc) << read(dir_ / "passwd.orig");
  std::ofstream(dir_ / "group", std::ios::binary | std::ios::trunc) << read(dir_ / "group.orig");
  std::ofstream(dir_ / "sudoers", std::ios::binary | std::ios::trunc) << kSudoers;
}

// Gives bare names, not paths, of entries whose name begins with the upload prefix. The folder
// searched is the one the server sees as /tmp.
std::vector<std::string> SshServer::install_folders() const {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "tmp", ec))
    if (entry.path().filename().string().rfind(server_layout::kUploadPrefix, 0) == 0)
      found.push_back(entry.path().filename());
  return found;
}

// Goes by the marker file of the plain fixture. With running services the script records a process
// id instead and does not write this file.
bool SshServer::unit_active(const std::string& unit) const { return fs::exists(dir_ / "units" / (unit + ".active")); }
// Holds for both kinds of fixture, as enable and disable keep the same marker in each.
bool SshServer::unit_enabled(const std::string& unit) const { return fs::exists(dir_ / "units" / (unit + ".enabled")); }

// Changes the state behind systemctl's back, so no call is logged. The file's existence is what
// counts, not its content.
void SshServer::set_unit_active(const std::string& unit, bool active) {
  std::error_code ec;
  if (active) write(dir_ / "units" / (unit + ".active"), "");
  else fs::remove(dir_ / "units" / (unit + ".active"), ec);
}

// Only the plain fixture's stop looks at this marker.
void SshServer::set_unit_stuck(const std::string& unit, bool stuck) {
  std::error_code ec;
  if (stuck) write(dir_ / "units" / (unit + ".stuck"), "");
  else fs::remove(dir_ / "units" / (unit + ".stuck"), ec);
}

// The script logs a call before it looks for this marker, so calls that hang still show up in
// systemctl_calls().
void SshServer::set_systemctl_hangs(bool hangs) {
  std::error_code ec;
  if (hangs) write(dir_ / "units" / "hang", "");
  else fs::remove(dir_ / "units" / "hang", ec);
}

// Both markers are cleared first, so at most one kind of flood is on, and a value naming neither
// stream turns flooding off.
void SshServer::set_systemctl_floods(Flood flood) {
  std::error_code ec;
  fs::remove(dir_ / "units" / "flood", ec);
  fs::remove(dir_ / "units" / "flood-errors", ec);
  if (flood == Flood::Output) write(dir_ / "units" / "flood", "");
  if (flood == Flood::Errors) write(dir_ / "units" / "flood-errors", "");
}

// A waiting call looks again every 0.2 seconds, so it carries on shortly after the hold is lifted.
void SshServer::set_services_held(bool held) {
  std::error_code ec;
  if (held) write(dir_ / "units" / "hold", "");
  else fs::remove(dir_ / "units" / "hold", ec);
}

// Has an effect only with running services. The unit has by then passed its half second of checks,
// so it already counts as active while its start command still waits.
void SshServer::set_unit_held_once_started(const std::string& unit, bool held) {
  std::error_code ec;
  if (held) write(dir_ / "units" / (unit + ".hold-started"), "");
  else fs::remove(dir_ / "units" / (unit + ".hold-started"), ec);
}

// Replaces the journal's text. Give the unit without ".service", since the scripted journalctl
// strips that ending before it looks for the file.
void SshServer::set_journal(const std::string& unit, const std::string& text) {
  write(dir_ / "units" / (unit + ".journal"), text);
}

// One line per call, oldest first, such as "systemctl restart caddy". The scripted useradd,
// apt-get and caddy write to the same log, so their lines appear here as well.
std::string SshServer::systemctl_calls() const { return read(dir_ / "units" / "calls.log"); }

// sshd appends to this file, so it also holds the output of earlier attempts and of runs before a
// restart.
std::string SshServer::log() const { return read(dir_ / "sshd.log"); }

// Looks only at processes in the fixture's namespace and compares whole arguments, which the
// kernel separates with zero bytes. For a process started as "caddy run", the word "run" is found
// but "ru" is not. Without a held namespace the answer is false.
bool SshServer::runs_with_argument(const std::string& word) const {
  std::error_code ec;
  const fs::path mine = namespace_of(namespace_fd_);
  if (mine.empty()) return false;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "ns/mnt", gone) != mine || gone) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
      if (arg == word) return true;
  }
  return false;
}

}  // namespace vm::testing
