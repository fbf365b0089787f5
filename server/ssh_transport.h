// Everything the app does on the user's server goes through the OpenSSH
// client, with the app's own key and known-hosts file from the server
// folder. This module prepares that invocation, runs one remote command
// line and turns ssh's failures into one sentence for the user.
//
// Remote failure convention: ssh exiting 0 is success and its standard
// output the answer; any other status is a failure whose message is the
// rest of the last "ERROR: " line of standard output, else an explanation
// of ssh's error output. Blocking; any thread; no shared state besides the
// key and known_hosts, which ssh itself reads and appends to.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"
#include "shared/server_address.h"
#include "shared/server_record.h"

namespace vm {

// The ssh call for the address, without the remote command: "-i" and the
// key, seven "-o" options, "-o UserKnownHostsFile=...", "-p PORT" when the
// address names a port, and "user@host" (19 arguments, 21 with a port).
// The known-hosts path is written so that ssh reads it back unchanged ("%"
// doubled, quoted when it holds a blank).
SpawnOptions ssh_command(const ServerFolder& folder, const ServerAddress& address);

// The line as it runs for the login `user`: unchanged for root; for anyone
// else a check that the server has sudo and that the login may use it
// without a password, then the line through "sudo -n sh -c". A login that
// may not, or a server without sudo, prints, before anything of the line
// runs, an "ERROR: " line that says which, and exits 5.
std::string with_root_rights(const std::string& user, const std::string& command_line);

// What one remote command does, in the words the user reads when the
// server takes too long ("restarting the live bot"), how long it may take
// from the start of ssh, connecting included, and how many bytes of
// standard output its answer may have (run_remote's bound; a command that
// prints more is told to the user, not read on).
struct RemoteJob {
  std::string what;
  std::chrono::milliseconds limit;
  std::size_t answer_bytes = 64 * 1024;
  // How long the server lets the command run; by default four fifths of
  // `limit` (server_limit). Shorter ones are for tests.
  std::optional<std::chrono::milliseconds> on_server = std::nullopt;
};

// How long the server itself lets a job's command line run: shorter than
// the job's limit, so that a command the app gave up on does not run on
// there (a remote command has no terminal, so nothing hangs it up).
struct ServerLimit {
  std::chrono::milliseconds run;         // then the command is sent SIGTERM
  std::chrono::milliseconds kill_after;  // then SIGKILL
};
ServerLimit server_limit(const RemoteJob& job);

// The sentence the server prints when it ended a job's command at its
// server_limit: "The server didn't finish in time: <what> took longer than
// <run> there, so the server ended it."
std::string ended_on_server_message(const RemoteJob& job);

// The line as the server runs it for `job`: under `timeout` with the job's
// server_limit, in a shell of its own, with the same exit code; when the
// time is up, that shell and everything it started are ended and an
// "ERROR: " line with ended_on_server_message is printed.
std::string with_server_limit(const std::string& command_line, const RemoteJob& job);

// Whether a line run through with_server_limit was ended there at its limit,
// by its exit code alone (timeout's 124, or 137 when SIGKILL was needed as
// well): for a command whose standard output is data rather than an answer,
// where that "ERROR: " line cannot be read.
bool ended_at_server_limit(int exit_code);

// ssh_command with the remote command line as its last argument: every
// remote command of the app goes through here. The line runs within the
// job's server_limit (with_server_limit) and with root rights: as it stands
// for the login root, otherwise through "sudo -n" (with_root_rights).
SpawnOptions ssh_call(const ServerFolder& folder, const ServerAddress& address, const std::string& command_line,
                      const RemoteJob& job);

// A time limit as a sentence writes it: "45 seconds", "30 minutes".
std::string limit_words(std::chrono::milliseconds limit);

// The sentence for a job whose time passed: "The server didn't answer in
// time: <what> took longer than <limit>, so this app stopped waiting."
std::string too_slow_message(const RemoteJob& job);

// Runs one shell command line on the server with standard input empty and
// both outputs captured. Answers the remote standard output unchanged on
// exit 0, else the failure message described above. When the job's limit
// passes, ssh is killed and the answer is too_slow_message; when either
// output passes the larger of the job's answer_bytes and kSshErrorBytes,
// ssh is killed at once, and the answer, as for a standard output larger
// than answer_bytes, is too_long_message.
Result<std::string> run_remote(const ServerFolder& folder, const ServerAddress& address,
                               const std::string& command_line, const RemoteJob& job);

// How a remote command failed, as far as this app can tell from here.
enum class RemoteFailure {
  None,      // it did not fail
  Said,      // it failed on the server and said why (an "ERROR: " line)
  NeverRan,  // ssh never logged in, or could not be started: nothing of it ran there
  Lost,      // ssh ended by itself after it logged in, or this app's limit passed:
             // the command may have run on there, to its end
  Other,     // it failed there without a word, or its answer passed its bound
};

struct RemoteAnswer {
  Result<std::string> answer;
  RemoteFailure failure = RemoteFailure::None;
};

// run_remote, telling how a failure came about: for the steps whose outcome
// on the server a lost link leaves unknown.
RemoteAnswer run_remote_told(const ServerFolder& folder, const ServerAddress& address, const std::string& command_line,
                             const RemoteJob& job);

// Whether ssh's words say it never logged in to the server (no route, no
// SSH service, the key or the host key refused, an unknown name), so that
// nothing of a command can have reached it.
bool never_logged_in(std::string_view ssh_stderr);

// What run_remote keeps of ssh's error output: ssh's own complaints and the
// few lines a failing remote command prints there.
inline constexpr std::size_t kSshErrorBytes = 64 * 1024;

// The sentence for an answer that passed its bound: "The server's answer to
// <what> was larger than <bytes>, so this app stopped reading it."
std::string too_long_message(const RemoteJob& job, std::size_t bytes);

// The rest of the last line of `output` that begins with "ERROR: ", fit for
// the window (display_text), if any.
std::optional<std::string> last_error_line(std::string_view output);

// One sentence for the user from ssh's error output.
std::string explain_ssh_error(std::string_view ssh_stderr);

// The sentence for a failure ssh itself names in its error output (the key
// refused, no route, no SSH service answering, an unknown name, a changed
// host key), if it names one; ssh's note about a host key it added is no
// failure and is passed over.
std::optional<std::string> known_ssh_failure(std::string_view ssh_stderr);

// ssh's own failure status, also what it exits with when a connection
// goes quiet and its keep-alives end it.
inline constexpr int kSshFailed = 255;

// The sentence for a remote command that failed without an "ERROR: "
// line: a failure ssh names; for ssh's own status and no words, the server
// that stopped answering during `job`; for a command that failed on the
// server without a word, that the server couldn't finish `job`; otherwise
// explain_ssh_error of the error output.
std::string explain_remote_failure(int exit_code, std::string_view ssh_stderr, const RemoteJob& job);

// What the user is told to add when ssh or ssh-keygen cannot be started.
inline constexpr std::string_view kOpenSshNeeded =
    "This computer needs the OpenSSH client (on Debian, the package openssh-client).";

// The sentence for an ssh program that could not be started.
std::string ssh_not_started_message(const std::string& os_text);

}  // namespace vm
