#include "server/ssh_transport.h"

#include <algorithm>
#include <optional>

#include "platform/captured_run.h"
#include "platform/display_text.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/account_archive.h"
#include "shared/server_record.h"

namespace vm {

namespace {

// ssh expands "%" tokens in the paths of its options.
std::string escape_percent(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// An "-o" value is split at white space, so a path with a blank would name
// two files and ssh would record host keys in the first; quoted, it is one.
std::string config_path(const std::string& path) {
  std::string escaped = escape_percent(path);
  if (escaped.find_first_of(" \t\"\\'") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The text as one single-quoted shell word.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string with_root_rights(const std::string& user, const std::string& command_line) {
  if (user == "root") return command_line;
  // The user name is letters, digits, "-", "." and "_" only (parse_server_address),
  // so it sits in the double-quoted sentence as it is.
  // Only shell built-ins run before sudo is known to be there.
  return "if ! command -v sudo >/dev/null 2>&1; then echo \"ERROR: The login '" + user +
         "' on the server can't get root rights, because sudo isn't installed there; log in as root, or install "
         "sudo and give '" +
         user + "' password-less sudo.\"; exit 5; fi; " + "if sudo -n true >/dev/null 2>&1; then exec sudo -n sh -c " +
         shell_quoted(command_line) + "; fi; echo \"ERROR: The login '" + user +
         "' on the server can't use sudo without a password; log in as "
         "root, or give '" +
         user + "' password-less sudo.\"; exit 5";
}

ServerLimit server_limit(const RemoteJob& job) {
  using std::chrono::milliseconds;
  // Four fifths of the app's limit, then at most ten seconds more for a
  // command that ignores SIGTERM: the server is done before the app stops
  // waiting, also when connecting took a while.
  const milliseconds run = std::max(job.on_server.value_or(job.limit * 4 / 5), milliseconds(100));
  const milliseconds kill_after = std::clamp(job.limit / 10, milliseconds(50), milliseconds(10000));
  return {.run = run, .kill_after = kill_after};
}

std::string ended_on_server_message(const RemoteJob& job) {
  return "The server didn't finish in time: " + job.what + " took longer than " + limit_words(server_limit(job).run) +
         " there, so the server ended it.";
}

namespace {

// A duration as `timeout` reads it: seconds, with milliseconds.
std::string timeout_seconds(std::chrono::milliseconds span) {
  const long long ms = span.count();
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace

bool ended_at_server_limit(int exit_code) { return exit_code == 124 || exit_code == 137; }

std::string with_server_limit(const std::string& command_line, const RemoteJob& job) {
  const ServerLimit limit = server_limit(job);
  // timeout leads a process group of its own, and signals all of it: the
  // shell and whatever it started (tail, runuser, systemctl). It answers 124
  // when the time was up, 137 when SIGKILL was needed as well. The line is
  // printed on a line of its own, whatever the command left unfinished.
  return "timeout -k " + timeout_seconds(limit.kill_after) + " " + timeout_seconds(limit.run) + " sh -c " +
         shell_quoted(command_line) + "; rc=$?; if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then printf '\\n%s\\n' " +
         shell_quoted("ERROR: " + ended_on_server_message(job)) + "; fi; exit $rc";
}

SpawnOptions ssh_call(const ServerFolder& folder, const ServerAddress& address, const std::string& command_line,
                      const RemoteJob& job) {
  SpawnOptions call = ssh_command(folder, address);
  call.args.push_back(with_root_rights(address.user, with_server_limit(command_line, job)));
  return call;
}

SpawnOptions ssh_command(const ServerFolder& folder, const ServerAddress& address) {
  SpawnOptions call;
  call.program = "ssh";
  auto& a = call.args;
  // ssh checks an "-i" path as given but then opens it with its "%" tokens
  // expanded, so a path holding "%" can only be named as an escaped option.
  const std::string key = ssh_key_path(folder).string();
  if (key.find('%') == std::string::npos) a = {"-i", key};
  else a = {"-o", "IdentityFile=" + config_path(key)};
  for (const char* option : {"IdentitiesOnly=yes", "BatchMode=yes", "ConnectTimeout=20", "ServerAliveInterval=15",
                             "ServerAliveCountMax=8", "StrictHostKeyChecking=accept-new", "LogLevel=ERROR"}) {
    a.push_back("-o");
    a.push_back(option);
  }
  a.push_back("-o");
  a.push_back("UserKnownHostsFile=" + config_path(known_hosts_path(folder).string()));
  if (address.port) {
    a.push_back("-p");
    a.push_back(std::to_string(*address.port));
  }
  a.push_back(address.user + "@" + address.host);
  return call;
}

std::string ssh_not_started_message(const std::string& os_text) {
  return "couldn't run ssh (" + os_text + "). " + std::string(kOpenSshNeeded);
}

std::optional<std::string> last_error_line(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (starts_with(*it, "ERROR: ")) return display_text(it->substr(7));
  return std::nullopt;
}

std::string limit_words(std::chrono::milliseconds limit) {
  const long long seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string too_slow_message(const RemoteJob& job) {
  return "The server didn't answer in time: " + job.what + " took longer than " + limit_words(job.limit) +
         ", so this app stopped waiting.";
}

std::string too_long_message(const RemoteJob& job, std::size_t bytes) {
  return "The server's answer to " + job.what + " was larger than " + size_words(bytes) +
         ", so this app stopped reading it.";
}

RemoteAnswer run_remote_told(const ServerFolder& folder, const ServerAddress& address, const std::string& command_line,
                             const RemoteJob& job) {
  auto failed = [](RemoteFailure how, std::string text) {
    return RemoteAnswer{.answer = fail(std::move(text)), .failure = how};
  };
  SpawnOptions call = ssh_call(folder, address, command_line, job);
  // Both outputs are read within one bound each, the larger of the answer's
  // and the one for ssh's complaints; an answer larger than its own bound
  // is refused as well.
  const std::size_t bound = std::max(job.answer_bytes, kSshErrorBytes);
  Result<CapturedRun> run = run_captured(
      std::move(call), CaptureLimits{.time_limit = job.limit, .output_limit = bound, .end_past_limit = true});
  if (!run) return failed(RemoteFailure::NeverRan, ssh_not_started_message(run.error()));
  if (run->timed_out) return failed(RemoteFailure::Lost, too_slow_message(job));
  if (run->cut) return failed(RemoteFailure::Other, too_long_message(job, bound));
  if (run->out.size() > job.answer_bytes) return failed(RemoteFailure::Other, too_long_message(job, job.answer_bytes));
  std::string out = to_utf8_lossy(run->out);
  if (run->exit_code == 0) return {.answer = std::move(out), .failure = RemoteFailure::None};
  if (std::optional<std::string> message = last_error_line(out)) return failed(RemoteFailure::Said, *message);
  const std::string err = to_utf8_lossy(run->err);
  RemoteFailure how = RemoteFailure::Other;
  if (run->exit_code == kSshFailed) how = never_logged_in(err) ? RemoteFailure::NeverRan : RemoteFailure::Lost;
  return failed(how, explain_remote_failure(run->exit_code, err, job));
}

Result<std::string> run_remote(const ServerFolder& folder, const ServerAddress& address,
                               const std::string& command_line, const RemoteJob& job) {
  return run_remote_told(folder, address, command_line, job).answer;
}

bool never_logged_in(std::string_view ssh_stderr) {
  std::string lower(ssh_stderr);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* phrase :
       {"connect to host", "permission denied", "connection refused", "could not resolve", "name or service not known",
        "host key verification failed", "remote host identification has changed", "banner exchange"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

namespace {

// ssh's error output without its notes on host keys it added to known_hosts
// ("Warning: Permanently added '…' (ED25519) to the list of known hosts."):
// they come with the first connection to a server and say nothing of a
// failure.
std::string without_host_key_notes(std::string_view text) {
  std::string kept;
  for (std::string_view line : split_lines(text)) {
    if (starts_with(trim_space(line), "Warning: Permanently added ")) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  return std::string(trim_space(kept));
}

// How long a connection may stay quiet before ssh's keep-alives end it
// (ServerAliveInterval times ServerAliveCountMax in ssh_command).
constexpr std::chrono::seconds kQuietConnectionLimit{15 * 8};

}  // namespace

std::string explain_remote_failure(int exit_code, std::string_view ssh_stderr, const RemoteJob& job) {
  const std::string said = without_host_key_notes(ssh_stderr);
  if (std::optional<std::string> known = known_ssh_failure(said)) return *known;
  if (said.empty() && exit_code == kSshFailed)
    return "The server stopped answering while " + job.what + " (its SSH connection stayed quiet for " +
           limit_words(kQuietConnectionLimit) + "), so this app stopped waiting.";
  if (said.empty()) return "The server couldn't finish " + job.what + ", and said nothing about why.";
  return explain_ssh_error(said);
}

std::optional<std::string> known_ssh_failure(std::string_view ssh_stderr) {
  std::string lower = without_host_key_notes(ssh_stderr);
  // The phrases looked for are ASCII; lowering ASCII letters finds them.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::initializer_list<const char*> phrases) {
    for (const char* p : phrases)
      if (lower.find(p) != std::string::npos) return true;
    return false;
  };
  if (has({"permission denied"}))
    return std::string(
        "The server refused this app's key. When you made the server, the key shown in step 1 has to be added to "
        "it (on DigitalOcean: Authentication \u2192 SSH Key \u2192 New SSH Key \u2192 paste). You can also add it "
        "later: log in to the server's web console and paste it on a new line in /root/.ssh/authorized_keys.");
  // ssh reached something there, which then never spoke SSH: not a server
  // that couldn't be reached.
  if (has({"banner exchange"}))
    return std::string(
        "Something at that address took the connection but never answered as an SSH server. Check the address and "
        "the SSH port.");
  if (has({"timed out", "no route", "unreachable"}))
    return std::string("Couldn't reach the server. Check the address, and that it's switched on.");
  if (has({"connection refused"}))
    return "The server is on but isn't accepting SSH yet. A brand-new server can take a minute \u2014 try again "
           "shortly.";
  if (has({"could not resolve", "name or service not known"}))
    return "That address doesn't exist. Copy the IP address from your server's page.";
  if (has({"host key verification failed", "remote host identification has changed"}))
    return std::string(
        "The server at that address isn't the one this app set up before (it was rebuilt or the address was "
        "reused). Use Forget this server, then install again.");
  return std::nullopt;
}

std::string explain_ssh_error(std::string_view ssh_stderr) {
  if (std::optional<std::string> known = known_ssh_failure(ssh_stderr)) return *known;
  const std::string trimmed = without_host_key_notes(ssh_stderr);
  if (!trimmed.empty()) return "The server said: " + display_text(trimmed, LineBreaks::Keep);
  return "The server connection dropped.";
}

}  // namespace vm
