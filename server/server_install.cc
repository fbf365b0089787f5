#include "server/server_install.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/captured_run.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/account_files.h"
#include "server/asking_again.h"
#include "server/install_log.h"
#include "server/install_output.h"
#include "server/install_resume.h"
#include "server/install_transcript.h"
#include "server/server_layout.h"
#include "server/ssh_key.h"
#include "server/ssh_transport.h"
#include "shared/install_note.h"
#include "shared/server_address.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

namespace layout = server_layout;

// Whether the server's data folder already holds the bots' accounts.
std::string probe_command() {
  return "if ls " + layout::data_file("sarnith_*state.json") + " " + layout::data_file("sarnith_*signals.db") +
         " >/dev/null 2>&1; then echo HAS_BOTS; else echo NO_BOTS; fi";
}

std::string read_text_or_empty(const fs::path& path) { return read_small_file(path, kInstallLogLimit).value_or(""); }

// Runs ssh with the archive on standard input and both outputs into the
// pipe; every complete line goes to the transcript and, unless it carries
// the token, to install.log the moment it arrives. Both keep a bounded part
// of what a server sends, however much that is.
RemoteEnding stream_install(SpawnOptions ssh, OwnedHandle archive, PipeEnds pipe, InstallLogWriter& log,
                            InstallTranscript& transcript, const RemoteJob& job) {
  ssh.in = Stdio::from_file(std::move(archive));
  ssh.out = Stdio::from_file(std::move(pipe.write));  // closed here once ssh has it
  ssh.err_to_out = true;
  LineSplitter lines;
  auto take_line = [&](std::string_view line) {
    transcript.add_line(line);
    if (!carries_token(line)) log.add(line);
  };
  Result<StreamedRun> run = run_streamed(std::move(ssh), std::move(pipe.read), job.limit, [&](std::string_view bytes) {
    lines.feed(bytes, take_line);
    return true;
  });
  if (!run) return {.os_error = run.error(), .exit_zero = false, .too_slow = std::nullopt};
  if (std::optional<std::string> last = lines.finish()) take_line(*last);
  if (run->timed_out) return {.os_error = std::nullopt, .exit_zero = false, .too_slow = too_slow_message(job)};
  return {.os_error = std::nullopt,
          .exit_zero = run->exit_code == 0,
          .too_slow = std::nullopt,
          .ssh_failed = run->exit_code == kSshFailed};
}

// Steps that gather, pack and send the upload. A failure here is "late":
// the local engines may already be stopped, so the caller still decides
// what to do with them.
InstallOutcome send_installer(const ServerCommandDeps& deps, const ServerFolder& server_folder,
                              const fs::path& resources, const ServerAddress& address,
                              const std::vector<fs::path>& accounts, std::string_view run) {
  auto late = [](std::string text) {
    InstallOutcome outcome;
    outcome.error = std::move(text);
    return outcome;
  };
  const fs::path& folder = server_folder.path();
  const fs::path upload = folder / "upload";
  const fs::path archive = folder / "upload.tgz";
  std::error_code ec;

  fs::remove_all(upload, ec);
  if (Result<void> copied = copy_tree(resources, upload); !copied)
    return late("couldn't gather the program files (" + copied.error() + ")");

  if (!accounts.empty()) {
    fs::create_directories(upload / "import", ec);
    for (const fs::path& file : accounts) {
      // The credential marker "configured" may be a folder; it goes up whole.
      std::string failure;
      if (fs::is_directory(file, ec)) {
        if (Result<void> copied = copy_tree(file, upload / "import" / file.filename()); !copied)
          failure = copied.error();
      } else {
        fs::copy_file(file, upload / "import" / file.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) failure = os_error_text(ec);
      }
      if (!failure.empty()) {
        std::error_code ignored;
        fs::remove_all(upload, ignored);
        return late("couldn't copy " + file.string() + " (" + failure + ")");
      }
    }
  }

  {
    std::ofstream version(upload / "app" / "VERSION", std::ios::binary | std::ios::trunc);
    version << deps.version;
  }

  // The archive carries the credential file: it is made this user's alone
  // before tar writes into it (tar keeps the mode of a file it replaces).
  fs::remove(archive, ec);
  (void)open_for_writing(archive, OpenFor::CreateNew);
  SpawnOptions pack;
  pack.program = "tar";
  // Members carry root as their owner, not this computer's user id, which
  // may well be that of some account on the server.
  pack.args = {"-czf", archive.string(), "--owner=0", "--group=0", "--numeric-owner", "-C", upload.string(), "."};
  Result<CapturedRun> tar = run_captured(std::move(pack));
  fs::remove_all(upload, ec);
  // From here on the archive may exist; it goes whenever the install ends.
  struct RemoveArchive {
    fs::path path;
    ~RemoveArchive() {
      std::error_code e;
      fs::remove(path, e);
    }
  } remove_archive{archive};
  if (!tar) return late("couldn't run tar (" + tar.error() + ")");
  if (tar->exit_code != 0) return late("couldn't pack the upload: " + std::string(trim_space(to_utf8_lossy(tar->err))));

  const std::string command = remote_install_command(address.host, !accounts.empty(), run);

  const fs::path log_path = install_log_path(server_folder);
  Result<OwnedHandle> log_fd = open_for_writing(log_path, OpenFor::Append);
  if (!log_fd) return late("couldn't write the install log (" + log_fd.error() + ")");
  Result<OwnedHandle> archive_fd = open_for_reading(archive);
  if (!archive_fd) return late("couldn't read the upload (" + archive_fd.error() + ")");
  Result<PipeEnds> pipe = make_pipe();
  if (!pipe) return late(pipe.error());
  const RemoteJob install_job{.what = "the install", .limit = deps.limits.install, .on_server = deps.limits.on_server};
  SpawnOptions ssh = ssh_call(server_folder, address, command, install_job);

  const std::string start = read_text_or_empty(log_path);
  // The transcript is the server's output only: this app's own progress
  // lines at the start of the log never become "what the server said".
  InstallTranscript transcript;
  InstallLogWriter log(log_path, std::move(log_fd).value(), start);
  RemoteEnding ending = stream_install(std::move(ssh), std::move(archive_fd).value(), std::move(pipe).value(), log,
                                       transcript, install_job);
  return parse_install_output(transcript.text(), address, deps.version, ending);
}

// The install's outcome never came back, and the server may run the bots
// already: nothing runs here until the server says where they run, asked a
// few times over about a minute. The answer is the record when they run
// there, else the sentence for where they are (or that it isn't known yet).
Result<ServerInfo> after_lost_link(const ServerCommandDeps& deps, const ServerFolder& folder, const SealingKey& key,
                                   InstallNote note, const std::string& lost, InstallNotes* notes) {
  if (!note.local_stopped) {
    deps.engines.stop_all_and_wait();
    note.local_stopped = true;
    (void)save_install_note(folder, note);  // the earlier note still keeps the bots from starting here
  }
  const int tries = std::max(deps.limits.resume_tries, 1);
  Settled settled = ask_again(
      deps.limits,
      [&](int i) {
        append_install_log(folder, "==> The connection was lost; asking the server where the bots run (" +
                                       std::to_string(i) + " of " + std::to_string(tries) + ")");
        return settle_install(deps, folder, key, note, look_for_bots(deps, folder, note), lost);
      },
      [](const Settled& s) { return s.place != BotsPlace::Unknown; });
  append_install_log(folder, found_line(settled.place));
  if (settled.place == BotsPlace::Server) {
    if (notes) notes->reconnected = true;
    return *settled.record;
  }
  return fail(settled.message);
}

// The server started bots that report an address this app won't use: the
// same install would be refused the same way, so they are stopped there
// again and this computer's run once more, the bots in one place the app
// shows. Answers the sentence that ends the refusal.
std::string stop_refused_bots(const ServerCommandDeps& deps, const ServerFolder& folder, const ServerAddress& address) {
  const std::string both = std::string(layout::kLiveUnit) + " " + std::string(layout::kPaperUnit);
  Result<std::string> stopped =
      run_remote(folder, address,
                 "systemctl disable --now " + both + " >/dev/null 2>&1; for u in " + both +
                     "; do if systemctl is-active --quiet $u; then echo \"ERROR: $u would not stop\"; exit 3; fi; "
                     "done; echo stopped",
                 {.what = "stopping both bots", .limit = deps.limits.control, .on_server = deps.limits.on_server});
  if (!stopped)
    return " The bots may still run on the server, where this app won't reach them at that address, and stopping "
           "them failed (" +
           stopped.error() +
           "), so your bots on this computer stay stopped; log in to the server and run \"systemctl disable --now " +
           both + "\".";
  deps.engines.restart(AlsoLive::Yes);
  return " This app stopped the bots it had started there and runs yours on this computer again; installing again "
         "would be refused the same way, since something on that server other than this app's installer says where "
         "the bots are, so use a fresh server or remove what prints that line.";
}

}  // namespace

void append_install_log(const ServerFolder& folder, std::string_view text) {
  Result<OwnedHandle> fd = open_for_writing(install_log_path(folder), OpenFor::Append);
  if (!fd) return;
  std::string line(text);
  line += '\n';
  (void)write_all(fd->get(), line);  // the log is housekeeping
}

std::string install_answer(const ServerInfo& record, const InstallNotes& notes) {
  std::string answer = serialize_server_info(record);
  // The answer form is one compact object; the note joins it as a last member.
  for (auto [said, member] : {std::pair{notes.kept_server_accounts, ",\"kept_server_accounts\":true}"},
                              std::pair{notes.reconnected, ",\"reconnected\":true}"}}) {
    if (!said || answer.size() < 2 || answer.back() != '}') continue;
    answer.pop_back();
    answer += member;
  }
  return answer;
}

Result<ServerInfo> run_server_install(const ServerCommandDeps& deps, const Result<ServerAddress>& address,
                                      BringAccounts bring, InstallNotes* notes) {
  const fs::path& data_dir = deps.data_dir;
  if (!deps.legal_accepted())
    return fail(
        "Accept the licence and risk disclosure first (switch to Live once to see them) \u2014 a server runs your live "
        "bot too.");
  Result<ServerFolder> opened = open_server_folder(data_dir);
  if (!opened) return std::move(opened).take_error();
  const ServerFolder& folder = *opened;
  if (std::optional<InstallNote> pending = load_install_note(folder)) return fail(pending_message(*pending));
  // The record keeps the bots' token sealed; a key that cannot seal is found
  // here, before the local bots stop or anything reaches the server, not
  // once the bots already run there without a record that names them. The
  // key is kept from here on, so a key file broken while the installer runs
  // cannot lose the record either.
  Result<SealingKey> sealing = SealingKey::for_user(deps.program);
  if (!sealing)
    return fail(sealing.error() + ", so this app couldn't keep the server's token safe and installed nothing.");

  {
    // Emptied here, so the screen shows only this install.
    (void)open_for_writing(install_log_path(folder), OpenFor::Replace);
  }

  if (Result<std::string> key = setup_ssh_key(folder); !key) return std::move(key).take_error();

  Result<fs::path> resources = deps.server_resources();
  if (!resources) return std::move(resources).take_error();
  std::error_code ec;
  if (!fs::exists(*resources / "install.sh", ec) || !fs::exists(*resources / "app" / "sarnith.py", ec))
    return fail("the server installer isn't inside this build (looked in " + resources->string() + ")");

  append_install_log(folder, "==> Connecting to the server");
  if (!address) {
    append_install_log(folder, "ERROR: " + address.error());
    return fail(address.error());
  }
  Result<std::string> probe = run_remote(folder, *address, probe_command(),
                                         {.what = "looking for bots already there", .limit = deps.limits.probe});
  if (!probe) {
    append_install_log(folder, "ERROR: " + probe.error());
    return std::move(probe).take_error();
  }

  bool local_stopped = false;
  bool kept_server_accounts = false;
  std::vector<fs::path> accounts;
  if (probe->find("HAS_BOTS") != std::string::npos) {
    kept_server_accounts = bring == BringAccounts::Yes;
    append_install_log(
        folder, "    this server already has " + std::string(layout::kBotsName) + " \u2014 updating the program only");
  } else if (bring == BringAccounts::Yes) {
    append_install_log(folder, "    stopping the bots on this computer so their accounts can move over");
    deps.engines.stop_all_and_wait();
    if (deps.engines.credentials_configured() && !credentials_file_present(deps.app_data_dir))
      append_install_log(
          folder,
          "NOTE: your Kalshi key is kept in this computer's secret store, which can't be copied \u2014 add "
          "it once on the Connection screen after the install.");
    accounts = list_account_files(data_dir, deps.app_data_dir);
    local_stopped = true;
  }

  // On a server this app has no record of, the bots may run once the
  // installer started them and before a record names them: a note of the
  // run is kept from before the upload until the outcome is known.
  const bool noted = !load_server_info(folder, deps.program);
  const InstallNote note{.host = address->typed,
                         .run = new_install_run(),
                         .version = deps.version,
                         .local_stopped = local_stopped,
                         .started_at = unix_now()};
  if (noted) {
    if (Result<void> kept = save_install_note(folder, note); !kept) {
      if (local_stopped) deps.engines.restart(AlsoLive::Yes);
      return fail("couldn't keep a note of the install (" + kept.error() + "), so nothing was sent to the server." +
                  (local_stopped ? " Your bots on this computer are running again." : ""));
    }
  }

  InstallOutcome outcome = send_installer(deps, folder, *resources, *address, accounts, note.run);

  if (outcome.server && !outcome.error) {
    // A record that can't be saved leaves the note: the bots run there, and
    // "Check again" saves it once it can.
    if (Result<void> saved = save_server_info(folder, *sealing, *outcome.server); !saved)
      return std::move(saved).take_error();
    remove_install_note(folder);
    if (!local_stopped) deps.engines.stop_all_and_wait();
    if (notes) notes->kept_server_accounts = kept_server_accounts;
    return *outcome.server;
  }
  const std::string base = outcome.error.value_or("");
  if (noted && outcome.link_lost) return after_lost_link(deps, folder, *sealing, note, base, notes);
  if (noted) remove_install_note(folder);
  if (noted && outcome.address_refused && outcome.services_started) {
    deps.engines.stop_all_and_wait();
    return fail(base + stop_refused_bots(deps, folder, *address));
  }
  if (outcome.services_started) {
    deps.engines.stop_all_and_wait();
    if (outcome.server) {
      (void)save_server_info(folder, *sealing, *outcome.server);
      return fail(base + " The bots did start on the server, so this app now shows them there.");
    }
    return fail(base +
                " The bots may be running on the server \u2014 press Install again to connect this app to them.");
  }
  if (local_stopped || (outcome.services_stopped && !load_server_info(folder, deps.program))) {
    deps.engines.restart(AlsoLive::Yes);
    return fail(base + " Your bots on this computer are running again.");
  }
  return fail(base);
}

}  // namespace vm
