/*
 * Settles where the bots run when an install's outcome is unknown, by asking the server and acting
 * on its answer. The install command and the probe compete for one claim folder named after the
 * run, which decides whether the installer may still start. The probe's printed lines become a
 * BotsFound, with the install transcript's parser building the record, and settle_install turns
 * that into a saved record, restarted local bots or no change. The saved note carries the run from
 * one check to the next and is removed once the place is known.
 */
#include "server/install_resume.h"

#include "platform/text.h"
#include "server/install_output.h"
#include "server/server_install.h"
#include "server/server_layout.h"
#include "server/ssh_transport.h"
#include "shared/server_address.h"

namespace vm {

namespace {

namespace layout = server_layout;

constexpr std::string_view kRunActive = "RUN_ACTIVE";
constexpr std::string_view kUnitUp = "UNIT_UP ";
constexpr std::string_view kProbed = "BOTS_PROBED";

// The run's claim: the remote command makes it just before the installer,
// the probe makes it to keep an installer that never started from starting.
std::string claim_folder(std::string_view run_word) {
  // For run "ab12" this is "/run/", the upload prefix and ".ab12". Both sides create it with a
  // plain mkdir, which fails when the folder exists, so exactly one of them gets the claim.
  return "/run/" + std::string(layout::kUploadPrefix) + "." + std::string(run_word);
}

}  // namespace

// The steps up to the installer are joined by "&&", so a failed unpack or a claim already taken
// skips the installer and its status becomes rc. The cleanup follows a ";" and therefore runs
// after a failure too; its test for an empty d covers a mktemp that made no folder.
std::string remote_install_command(const std::string& site, bool with_import, std::string_view run) {
  const std::string folder = "/tmp/" + std::string(layout::kUploadPrefix) + "." + std::string(run) + ".XXXXXXXXXX";
  // clang-format off
  return "d=$(mktemp -d " + folder + ") && "
         "(umask 077 && tar -xzf - -C \"$d\" --no-same-owner --no-same-permissions) && "
         "mkdir " + claim_folder(run) + " && "
         "bash \"$d/install.sh\" --site " + site + (with_import ? " --import" : "") +
         "; rc=$?; [ -z \"$d\" ] || rm -rf \"$d\"; exit $rc";
  // clang-format on
}

// When the probe's mkdir succeeds, the installer hasn't started and no longer can, so the run's
// leftover processes are killed and given up to 50 waits of 0.1 seconds to disappear. When it
// fails, the claim was already made and nothing is killed; a process still matching is reported as
// active. The closing marker must stay the last thing printed, because its presence shows that the
// answer arrived whole.
std::string bots_probe(const InstallNote& note) {
  const std::string prefix(layout::kUploadPrefix);
  const std::string etc = "\"${TORVESSAN_SYSROOT:-}" + std::string(layout::kEtcFolder) + "\"";
  // The pattern names the run's processes (their arguments hold the run's
  // folder or claim) but never this command's own text, which writes the
  // run's id apart from the prefix.
  // clang-format off
  return "r=" + note.run + "; p=\"" + prefix + "[.]$r\"; e=" + etc + "; "
         "if mkdir \"" + claim_folder("$r") + "\" 2>/dev/null; then pkill -KILL -f \"$p\"; n=0; "
         "while pgrep -f \"$p\" >/dev/null && [ $n -lt 50 ]; do n=$((n+1)); sleep 0.1; done; fi; "
         "if pgrep -f \"$p\" >/dev/null; then echo " + std::string(kRunActive) + "; fi; "
         "for u in " + std::string(layout::kLiveUnit) + " " + std::string(layout::kPaperUnit) + "; do "
         "if systemctl is-active --quiet $u || systemctl is-enabled --quiet $u; then echo \"" +
         std::string(kUnitUp) + "$u\"; fi; done; "
         "if [ -s \"$e/url\" ]; then echo \"" + std::string(layout::kUrlKey) + "=$(head -n 1 \"$e/url\")\"; fi; "
         "if [ -s \"$e/token\" ]; then echo \"" + std::string(layout::kTokenKey) +
         "=$(tr -d ' \\t\\r\\n' <\"$e/token\")\"; fi; "
         "if [ -s \"$e/tls/server.crt\" ]; then echo \"" + std::string(layout::kCertificateKey) +
         "=$(openssl x509 -in \"$e/tls/server.crt\" -outform der | base64 -w0)\"; fi; "
         "echo " + std::string(kProbed);
  // clang-format on
}

// The order of the checks matters: a missing end marker outweighs everything else, and a running
// installer outweighs services that are up, since it may still change them. Lines of no known form
// are ignored.
BotsFound read_bots_probe(std::string_view answer, const InstallNote& note, std::uint64_t installed_at) {
  bool probed = false, active = false, up = false;
  std::string lines;  // the installer's result lines, as parse_install_output reads them
  for (std::string_view line : split_lines(answer)) {
    if (line == kProbed) probed = true;
    else if (line == kRunActive) active = true;
    else if (starts_with(line, kUnitUp)) up = true;
    else if (starts_with(line, "TORVESSAN_")) lines += std::string(line) + "\n";
  }
  if (!probed) return {.place = BotsPlace::Unknown, .record = std::nullopt, .why = "the server's answer was cut short"};
  if (active) return {.place = BotsPlace::Unknown, .record = std::nullopt, .why = std::string(kInstallStillRunning)};
  // Reached only with a complete answer and no installer at work, so missing services really mean
  // that the server doesn't run the bots.
  if (!up) return {.place = BotsPlace::Here, .record = std::nullopt, .why = ""};
  // The probe doesn't test HTTPS, so the record gets https_ok false. Being appended last, this
  // line is the one the parser's backward search finds.
  lines += std::string(layout::kHttpsKey) + "=0\n";
  Result<ServerAddress> address = parse_server_address(note.host);
  if (!address) return {.place = BotsPlace::Unknown, .record = std::nullopt, .why = address.error()};
  // The parser leaves the error empty only for a usable record with exit_zero set, so a successful
  // ending is passed in for the record to decide the result.
  InstallOutcome outcome =
      parse_install_output(lines, *address, note.version, {.os_error = std::nullopt, .exit_zero = true}, installed_at);
  if (outcome.server && !outcome.error) return {.place = BotsPlace::Server, .record = outcome.server, .why = ""};
  return {.place = BotsPlace::Unknown,
          .record = std::nullopt,
          .why = "the bots' services run on the server, but it didn't give back " +
                 (outcome.error ? "a usable address for them (" + *outcome.error + ")"
                                : std::string("the address and token this app needs to reach them"))};
}

BotsFound look_for_bots(const ServerCommandDeps& deps, const ServerFolder& folder, const InstallNote& note) {
  Result<ServerAddress> address = parse_server_address(note.host);
  if (!address) return {.place = BotsPlace::Unknown, .record = std::nullopt, .why = address.error()};
  Result<std::string> answer =
      run_remote(folder, *address, bots_probe(note),
                 {.what = "looking for the bots", .limit = deps.limits.probe, .on_server = deps.limits.on_server});
  // A failed connection must give Unknown and not Here, because Here can start this computer's
  // bots while the server's may be running.
  if (!answer) return {.place = BotsPlace::Unknown, .record = std::nullopt, .why = answer.error()};
  return read_bots_probe(*answer, note, unix_now());
}

std::string_view found_line(BotsPlace place) {
  switch (place) {
    case BotsPlace::Server:
      return "    the bots run on the server";
    case BotsPlace::Here:
      return "    the bots aren't running on the server";
    case BotsPlace::Unknown:
      break;
  }
  return "    the server didn't say yet";
}

Settled settle_install(const ServerCommandDeps& deps, const ServerFolder& folder, const SealingKey& key,
                       const InstallNote& note, const BotsFound& found, std::string_view lost) {
  const std::string opening(lost);
  switch (found.place) {
    case BotsPlace::Server: {
      // The record is saved before the note goes and the local bots stop. If saving fails, the
      // note is still there for another check to repeat the whole step.
      if (Result<void> saved = save_server_info(folder, key, *found.record); !saved)
        return {.place = BotsPlace::Unknown,
                .record = std::nullopt,
                .message = opening + " The bots run on the server, but this app couldn't keep their record (" +
                           saved.error() + "), so they stay stopped on this computer; press Check again."};
      remove_install_note(folder);
      deps.engines.stop_all_and_wait();
      return {.place = BotsPlace::Server, .record = found.record, .message = ""};
    }
    case BotsPlace::Here:
      remove_install_note(folder);
      // The bots are restarted only if the install had stopped them; otherwise they are left as
      // they are.
      if (note.local_stopped) {
        deps.engines.restart(AlsoLive::Yes);
        return {.place = BotsPlace::Here,
                .record = std::nullopt,
                .message = opening +
                           " The bots aren't running on the server, so your bots on this computer are "
                           "running again."};
      }
      return {.place = BotsPlace::Here,
              .record = std::nullopt,
              .message = opening + " The bots aren't running on the server; they run on this computer."};
    case BotsPlace::Unknown:
      break;
  }
  // The note is kept, so the same run can be asked about again.
  return {
      .place = BotsPlace::Unknown, .record = std::nullopt, .message = install_unresolved_message(note.host, found.why)};
}

Result<Settled> run_server_resume(const ServerCommandDeps& deps) {
  Result<ServerFolder> folder = open_server_folder(deps.data_dir);
  if (!folder) return std::move(folder).take_error();
  std::optional<InstallNote> note = load_install_note(*folder);
  // A note kept for another purpose is refused just like a missing one.
  if (!note || note->what != NoteFor::Install) return fail("no install is waiting to be checked");
  // The key is obtained before the server is asked, so a failure here ends the check with the
  // note, the log and the bots untouched.
  Result<SealingKey> key = SealingKey::for_user(deps.program);
  if (!key) return fail(key.error() + ", so this app couldn't keep the server's token safe; nothing was changed.");
  append_install_log(*folder, "==> Check again: asking the server where the bots run");
  Settled settled = settle_install(deps, *folder, *key, *note, look_for_bots(deps, *folder, *note),
                                   "The install on " + note->host + " lost its connection to the server.");
  append_install_log(*folder, found_line(settled.place));
  return settled;
}

}  // namespace vm
