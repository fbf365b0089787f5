#include "server/server_control.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "platform/captured_run.h"
#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/account_archive.h"
#include "server/account_files.h"
#include "server/asking_again.h"
#include "server/server_layout.h"
#include "server/ssh_transport.h"
#include "shared/backup.h"
#include "shared/engine_files.h"
#include "shared/engine_mode.h"
#include "shared/install_note.h"
#include "shared/server_record.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

namespace layout = server_layout;

// The server this app is connected to: the record and the folder it was
// read from, which every step of a command then works in. Its host is
// parsed only by a command that reaches the server, so a record whose host
// no longer parses can still be forgotten.
struct Connected {
  ServerFolder folder;
  ServerInfo record;
};

// None when the server folder is refused or holds no record.
std::optional<Connected> connected_server(const ServerCommandDeps& deps) {
  Result<ServerFolder> folder = open_server_folder(deps.data_dir);
  if (!folder) return std::nullopt;
  std::optional<ServerInfo> record = load_server_info(*folder, deps.program);
  if (!record) return std::nullopt;
  return Connected{.folder = std::move(folder).value(), .record = std::move(*record)};
}

struct Bot {
  std::string_view unit;
  std::string_view log;
  std::string_view name;  // as a sentence names it
};

std::optional<Bot> bot_for(std::string_view mode) {
  if (mode == "live") return Bot{layout::kLiveUnit, kLiveEngineFiles.log_file, "the live bot"};
  if (mode == "paper" || mode == "sim" || mode == "simulation")
    return Bot{layout::kPaperUnit, kSimulationEngineFiles.log_file, "the simulation bot"};
  return std::nullopt;
}

// What the log action shows at most: the end of the bot's last 80 lines and
// of the unit's last 15 journal lines, each cut to its bound on the server
// (a log line may be as long as a bot likes); the answer's own bound
// leaves room for both and the notes that say where they were cut.
constexpr std::size_t kLogBytes = 64 * 1024;
constexpr std::size_t kJournalBytes = 16 * 1024;
constexpr std::size_t kLogAnswerBytes = 128 * 1024;
static_assert(kLogBytes + kJournalBytes + 1024 < kLogAnswerBytes);

// Cuts what it is given to the last bytes of its bound, after a line that
// says so when it was longer. With a file name, it shows that file's last 80
// lines (as `tail -n 80`), but only when the name is a plain file: a link, a
// pipe or a device is not opened through, and nothing waits for a writer.
// Either way it reads once, and never holds more than the bound and a byte:
// a file from its end, a stream keeping only its tail.
constexpr std::string_view kLastBytesScript = R"(import os, stat, sys
bound, note = int(sys.argv[1]), sys.argv[2]
def put(data, whole):
    if not whole or len(data) > bound:
        sys.stdout.buffer.write(os.fsencode(note) + b"\n")
        data = data[-bound:]
    sys.stdout.buffer.write(data)
if len(sys.argv) < 4:
    kept = b""
    while True:
        chunk = sys.stdin.buffer.read1(65536)
        if not chunk:
            break
        kept = (kept + chunk)[-bound - 1:]
    put(kept, True)
    sys.exit(0)
try:
    fd = os.open(sys.argv[3], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
except OSError:
    sys.exit(0)
info = os.fstat(fd)
if not stat.S_ISREG(info.st_mode):
    sys.exit(0)
start = max(0, info.st_size - bound - 1)
os.lseek(fd, start, os.SEEK_SET)
data = b""
while len(data) <= bound:
    chunk = os.read(fd, bound + 1 - len(data))
    if not chunk:
        break
    data += chunk
body = data[:-1] if data.endswith(b"\n") else data
at, lines = len(body), 0
while lines < 80:
    at = body.rfind(b"\n", 0, at)
    if at < 0:
        break
    lines += 1
if lines == 80:
    put(data[at + 1:], True)
else:
    put(data, start == 0)
)";
static_assert(kLastBytesScript.find('\'') == std::string_view::npos, "it is sent single-quoted");

// The log action's command line. The log lies in the service user's folder
// and is read as that user: as root, a log that the user made a link to a
// file of root's would show that file. Each part is sent whole when it fits
// its bound, else a line that says it was cut and then its last bytes.
std::string log_command(const Bot& bot) {
  auto cut_note = [](const char* what, std::size_t bytes) {
    return std::string("\"[\u2026 cut here: ") + what + " came to more than " + size_words(bytes) +
           ", so only their end follows]\"";
  };
  const std::string last_bytes = "python3 -c '" + std::string(kLastBytesScript) + "' ";
  // clang-format off
  return "cd / && runuser -u " + std::string(layout::kServiceUser) + " -- " + last_bytes +
         std::to_string(kLogBytes) + " " + cut_note("the log's last 80 lines", kLogBytes) + " " +
         layout::data_file(bot.log) + " 2>/dev/null; "
         "echo '--- service ---'; "
         "journalctl -u " + std::string(bot.unit) + " -n 15 --no-pager -o cat 2>/dev/null | " + last_bytes +
         std::to_string(kJournalBytes) + " " + cut_note("the service's last 15 journal lines", kJournalBytes);
  // clang-format on
}

// Where the stop script keeps, for one move back's run, how it found the
// units: a file of root's, so a resumed move back puts them back as they
// were before its first try, not as that try left them.
std::string units_file(std::string_view run) {
  return "\"${TORVESSAN_SYSROOT:-}" + std::string(layout::kEtcFolder) + "/move-back." + std::string(run) + "\"";
}

// Notes which units were enabled and which active ("BOTS_BEFORE" and words
// like "enable:" and the live unit), then disables and stops both. A unit
// that stays active fails the script, after the units are put back as they
// were. What it found is kept on the server under the move back's run
// (units_file), written before anything stops, and a later try of the same
// run takes it from there. It ignores a lost link (SIGPIPE): once it has
// begun it runs to its end, so the server's units end either as they were
// or stopped, never half-way for want of someone to print to.
std::string stop_both_script(std::string_view run) {
  const std::string both = std::string(layout::kLiveUnit) + " " + std::string(layout::kPaperUnit);
  const std::string data(layout::kDataFolder);
  const std::string kept = units_file(run);
  // clang-format off
  // The accounts are packed from the data folder later on; one that is a
  // link (its owner, the service user, may make it one) is refused first.
  return "trap '' PIPE; "
         "if [ -L " + data + " ]; then echo \"ERROR: the bots' data folder on the server, " + data + ", is a link, "
         "not a folder of their own.\"; exit 1; fi; "
         "f=" + kept + "; for x in \"${f%.*}\".*; do [ \"$x\" = \"$f\" ] || rm -f -- \"$x\"; done; "
         "if [ -s \"$f\" ]; then s=$(sed -n 's/^BOTS_BEFORE//p' \"$f\" | tail -n 1); else "
         "s=''; for u in " + both + "; do "
         "if systemctl is-enabled --quiet $u; then s=\"$s enable:$u\"; fi; "
         "if systemctl is-active --quiet $u; then s=\"$s start:$u\"; fi; done; "
         "{ mkdir -p \"${f%/*}\" && printf 'BOTS_BEFORE%s\\n' \"$s\" >\"$f.new\" && mv -f \"$f.new\" \"$f\"; } 2>/dev/null; fi; "
         "echo \"BOTS_BEFORE$s\"; "
         "systemctl disable --now " + both + " >/dev/null 2>&1; "
         "back() { for x in $s; do systemctl ${x%%:*} ${x#*:} >/dev/null 2>&1 || return 1; done; }; "
         "for u in live paper; do if systemctl is-active --quiet " + std::string(layout::kUnitPrefix) + "$u; then "
         "if [ $u = live ]; then b='the live bot'; else b='the simulation bot'; fi; rm -f -- \"$f\"; "
         "if back; then echo \"ERROR: $b on the server would not stop, so the bots there were left as they were.\"; "
         "else echo \"ERROR: $b on the server would not stop, and the other bot there is stopped now: starting it "
         "again failed.\"; fi; exit 3; fi; done; "
         "echo stopped";
  // clang-format on
}

// The units as the stop script found them: the systemctl verbs that put
// them back, in order ("enable" or "start", then the unit).
using UnitSteps = std::vector<std::pair<std::string, std::string>>;

// Reads the stop script's BOTS_BEFORE line; only the two units and the two
// verbs are taken from the server's answer.
UnitSteps units_before(std::string_view stop_output) {
  UnitSteps steps;
  for (std::string_view line : split_lines(stop_output)) {
    if (!starts_with(line, "BOTS_BEFORE")) continue;
    steps.clear();
    std::string words(line.substr(11));
    for (size_t at = 0; at < words.size();) {
      size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      const std::string word = words.substr(at, end - at);
      at = end + 1;
      for (const char* verb : {"enable", "start"})
        for (std::string_view unit : {layout::kLiveUnit, layout::kPaperUnit})
          if (word == std::string(verb) + ":" + std::string(unit)) steps.emplace_back(verb, unit);
    }
  }
  return steps;
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : " ") + n;
  return joined;
}

// The archive's account files, unpacked and checked in a private staging
// folder of the server folder; the folder goes when this goes.
struct Staged {
  fs::path folder;
  std::set<std::string> arrived;   // the account names the archive holds
  std::vector<std::string> names;  // those that arrived as plain files
  ~Staged() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// Lists the server's archive within the bounds, makes sure the data
// folder's disk has room for what it holds, and unpacks its plain account
// files into the staging folder. The server's archive is outside input: a
// member with a path, "..", a link, a device or any other name never
// reaches the disk. On failure answers the clause that says why.
Result<void> unpack_accounts(const ServerCommandDeps& deps, const fs::path& archive,
                             const std::vector<std::string>& names, Staged& staged) {
  Result<ArchiveListing> listing = list_account_archive(archive, names, deps.move_back);
  if (!listing) return std::move(listing).take_error();
  staged.arrived = listing->arrived;
  if (listing->plain.empty()) return {};
  Result<DiskRoom> room = check_room_for(deps.data_dir, *listing, deps.move_back);
  if (!room) return std::move(room).take_error();

  std::error_code ec;
  fs::remove_all(staged.folder, ec);
  fs::create_directory(staged.folder, ec);
  if (!ec) fs::permissions(staged.folder, fs::perms::owner_all, ec);
  if (ec) return fail("couldn't make a folder for the server's accounts (" + os_error_text(ec) + ")");
  if (Result<void> unpacked = unpack_account_archive(archive, *listing, staged.folder, *room, deps.move_back);
      !unpacked)
    return unpacked;

  for (const std::string& name : names)
    if (listing->plain.count(name) && is_plain_file(staged.folder / name)) staged.names.push_back(name);
  return {};
}

// How the download ended: `lost` when ssh ended by itself, so that the
// server may well send it all once the link holds. (A download that took
// longer than its limit on a link that held is a server to put back as it
// was, not one to wait for again.)
struct Downloaded {
  Result<void> done;
  bool lost = false;
};

// Runs the remote command that packs the accounts and writes what it sends
// to `archive`, at most `deps.move_back.archive_bytes` of it and within the
// download's time limit; ssh is ended at either bound. On failure answers
// the clause that says what went wrong, and removes the archive.
Downloaded download_accounts(const ServerCommandDeps& deps, const ServerFolder& folder, const ServerAddress& address,
                             const std::string& command_line, const fs::path& archive) {
  std::error_code ec;
  auto dropped = [&](std::string cause, bool lost = false) -> Downloaded {
    fs::remove(archive, ec);
    return {.done = fail(std::move(cause)), .lost = lost};
  };
  // The download never takes the room the engines need once they start.
  Result<std::uint64_t> room = room_left(deps.data_dir, deps.move_back);
  if (!room) return {.done = std::move(room).take_error()};
  Result<OwnedHandle> archive_fd = open_for_writing(archive, OpenFor::Replace);
  if (!archive_fd) return {.done = fail("couldn't make the download file (" + archive_fd.error() + ")")};
  Result<SpawnOptions> ssh = ssh_call(
      folder, address, command_line,
      {.what = "sending the bots' accounts", .limit = deps.limits.download, .on_server = deps.limits.on_server});
  if (!ssh) return dropped(ssh.error());
  Result<PipeEnds> pipe = make_pipe();
  if (!pipe) return dropped("couldn't download the bots' accounts (" + pipe.error() + ")");
  ssh->in = Stdio::null();
  ssh->out = Stdio::from_file(std::move(pipe->write));
  ssh->err = Stdio::null();

  const std::uint64_t cap = deps.move_back.archive_bytes;
  std::uint64_t received = 0;
  bool too_large = false, no_room = false;
  std::optional<std::string> write_error;
  Result<StreamedRun> run =
      run_streamed(std::move(*ssh), std::move(pipe->read), deps.limits.download, [&](std::string_view bytes) {
        received += bytes.size();
        if (received > cap) {
          too_large = true;
          return false;
        }
        if (received > *room) {
          no_room = true;
          return false;
        }
        Result<void> put = write_all(archive_fd->get(), bytes);
        if (!put) write_error = put.error();
        return put.ok();
      });
  archive_fd->reset();
  if (!run) return dropped("couldn't run ssh (" + run.error() + ")");
  if (too_large)
    return dropped("the server sent more than " + size_words(cap) +
                   " for the bots' accounts, more than a move back takes");
  if (no_room)
    return dropped("there isn't room for the server's accounts on this computer: the download would leave less than " +
                   size_words(deps.move_back.spare_bytes) + " free on the disk of " + deps.data_dir.string());
  if (write_error) return dropped("couldn't save the bots' accounts on this computer (" + *write_error + ")");
  // The server's own limit ends the command a little before this app's, so
  // a download too slow for the limit mostly ends there, and the sentence the
  // server prints for it went into the archive.
  if (run->timed_out || ended_at_server_limit(run->exit_code))
    return dropped("the bots' accounts didn't arrive from the server within " + limit_words(deps.limits.download));
  if (run->exit_code == kSshFailed)
    return dropped("the connection was lost while the bots' accounts were coming from the server", true);
  if (run->exit_code != 0) return dropped("the bots' accounts couldn't be downloaded from the server");
  return {.done = {}};
}

// An account comes home whole or not at all: when the archive holds any of
// a bot's database, its companions or its state file, the database must be
// among them and each of them a plain file. The sentence for the first
// account that isn't so, if any.
std::optional<std::string> incomplete_account(const Staged& staged) {
  auto plain = [&](const std::string& name) {
    return std::find(staged.names.begin(), staged.names.end(), name) != staged.names.end();
  };
  for (EngineMode mode : kEngineModes) {
    const EngineFiles& files = engine_files(mode);
    std::vector<std::string> members = database_companions(files.database);
    members.insert(members.begin(), std::string(files.database));
    members.emplace_back(files.state_file);
    bool any = false;
    for (const std::string& name : members) any = any || staged.arrived.count(name);
    if (!any) continue;
    for (const std::string& name : members)
      if ((name == members.front() || staged.arrived.count(name)) && !plain(name))
        return "the " + std::string(files.word) + " account on the server can't come home whole: " + name +
               " is missing there or isn't a plain file";
  }
  return std::nullopt;
}

// Puts the server's units back as the stop script found them; says where
// the bots are now.
std::string put_bots_back(const ServerCommandDeps& deps, const ServerFolder& folder, const ServerAddress& address,
                          const UnitSteps& before, std::string_view run) {
  const char kStillThere[] = " and their accounts are still there";
  // The move back is over: what its stop script kept goes.
  std::string script = "rm -f -- " + units_file(run) + "; ";
  if (before.empty()) {
    (void)run_remote(folder, address, script,
                     {.what = "tidying up", .limit = deps.limits.control, .on_server = deps.limits.on_server});
    return std::string("the bots on the server were stopped already,") + kStillThere;
  }
  for (const auto& [verb, unit] : before)
    script += "systemctl " + verb + " " + unit + " >/dev/null 2>&1 || { echo 'ERROR: systemctl " + verb + " " + unit +
              " failed'; exit 1; }; ";
  script += "echo restored";
  Result<std::string> restored =
      run_remote(folder, address, script,
                 {.what = "starting the bots again", .limit = deps.limits.control, .on_server = deps.limits.on_server});
  if (!restored)
    return "the bots are stopped on the server (starting them again failed: " + restored.error() + ")," + kStillThere;
  return std::string("the bots on the server are back as they were,") + kStillThere;
}

// The line, followed by what says why when it fails on the server: systemctl
// keeps its words to itself there, so the failure names the step and the
// bot, with the unit's own last journal line when one is read within a few
// seconds.
std::string saying_why_it_failed(const std::string& line, const Bot& bot, std::string_view verb) {
  // clang-format off
  return "{ " + line + "; } || { rc=$?; w=$(timeout 10 journalctl -u " + std::string(bot.unit) +
         " -n 1 --no-pager -o cat 2>/dev/null | tr -d '\\r' | tail -n 1); w=${w%.}; "
         "echo \"ERROR: The server couldn't " + std::string(verb) + " " + std::string(bot.name) +
         "${w:+; its service last said: $w}.\"; exit $rc; }";
  // clang-format on
}

// Sets the server's account files aside under backup names in its data
// folder, by the rule of move_to_backup (shared/backup.h): "{name}.bak-{stamp}",
// or the first free "{name}.bak-{stamp}.{n}", never replacing an earlier
// backup and never deleting anything.
//
// It ignores a lost link (SIGPIPE) and, tried again with the same stamp,
// finds what an earlier try renamed already gone from its own name, so a
// try whose answer was lost never makes a second backup.
std::string set_aside_script(const std::vector<std::string>& names, std::uint64_t stamp, std::string_view run) {
  const std::string bak = ".bak-" + std::to_string(stamp);
  const std::string data(layout::kDataFolder);
  // clang-format off
  // Renamed as the service user, whose folder it is, and never through a
  // data folder that is a link. Each name is tried by the rename itself,
  // which neither replaces what is there (mv -n renames with RENAME_NOREPLACE)
  // nor follows a link at the new name (-T): whatever that user puts at a
  // backup name, between one try and the next or before the first, only
  // makes the next name be tried.
  return "trap '' PIPE; rm -f -- " + units_file(run) + "; "
         "[ ! -L " + data + " ] && cd / && exec runuser -u " + std::string(layout::kServiceUser) + " -- sh -c '"
         "cd " + data + " || { echo \"ERROR: the data folder on the server is missing.\"; exit 1; }; "
         "for f in " + join(names) + "; do "
         "{ [ -e \"$f\" ] || [ -L \"$f\" ]; } || continue; t=\"$f" + bak + "\"; n=1; "
         "while :; do mv -nT -- \"$f\" \"$t\" 2>/dev/null; { [ -e \"$f\" ] || [ -L \"$f\" ]; } || break; "
         "{ [ -e \"$t\" ] || [ -L \"$t\" ]; } || { echo \"ERROR: could not rename $f on the server.\"; exit 1; }; "
         "[ $n -lt 100 ] || { echo \"ERROR: every backup name for $f on the server is taken.\"; exit 1; }; "
         "t=\"$f" + bak + ".$n\"; n=$((n+1)); done; done; echo kept' "
         "|| { echo 'ERROR: the data folder on the server is a link or missing.'; exit 1; }";
  // clang-format on
}

// How one try of the move back's remote part ended: the accounts are
// downloaded and checked whole in `staged`; or it failed, with nothing
// moved and the server's bots put back; or the link was lost, so where the
// server's bots are is not known yet (the note's stage says whether they
// are known stopped).
struct Fetched {
  enum { Copied, Failed, Lost } ending = Lost;
  std::string why;   // Failed: the whole answer; Lost: the last try's clause
  UnitSteps before;  // with Copied: how the stop script found the units
};

// The names a move back brings home, joined for the remote scripts.
const std::vector<std::string>& account_names() {
  static const std::vector<std::string> names = account_file_variants(account_base_names());
  return names;
}

// One try: the server's bots stopped (or found stopped, by a try before
// it), the note moved on to Copying, the accounts downloaded and checked
// whole. `first` is the first try of a move back that no earlier try began:
// then a server that never let ssh in has done nothing of it.
Fetched fetch_accounts(const ServerCommandDeps& deps, const ServerFolder& folder, const ServerAddress& address,
                       InstallNote& note, Staged& staged, bool first) {
  RemoteAnswer stopped =
      run_remote_told(folder, address, stop_both_script(note.run),
                      {.what = "stopping both bots", .limit = deps.limits.control, .on_server = deps.limits.on_server});
  if (!stopped.answer) {
    const std::string why = stopped.answer.error();
    if (stopped.failure == RemoteFailure::Lost || (!first && stopped.failure == RemoteFailure::NeverRan))
      return {.ending = Fetched::Lost, .why = why, .before = {}};
    return {.ending = Fetched::Failed,
            .why = "couldn't stop the bots on the server, so nothing was moved: " + why,
            .before = {}};
  }
  if (note.stage == MoveBackStage::Stopping) {
    note.stage = MoveBackStage::Copying;
    (void)save_install_note(folder, note);  // the Stopping note keeps everything a later try needs as well
  }

  // From here on every failure leaves this computer's files as they were and
  // starts the server's bots again, so the bots run somewhere.
  const UnitSteps before = units_before(*stopped.answer);
  auto nothing_moved = [&](const std::string& cause) -> Fetched {
    return {.ending = Fetched::Failed,
            .why = cause + ", so nothing was moved: " + put_bots_back(deps, folder, address, before, note.run) + ".",
            .before = {}};
  };

  const fs::path archive = folder.path() / "download.tgz";
  // Packed as the service user, whose folder it is: as root, a data folder
  // or an account file that the user made a link would send root's files.
  const std::string data(layout::kDataFolder);
  const std::string pack =
      "[ ! -L " + data + " ] && cd / && exec runuser -u " + std::string(layout::kServiceUser) + " -- sh -c '" + "cd " +
      data + " && set -- ; for f in " + join(account_names()) +
      "; do [ -e \"$f\" ] && set -- \"$@\" \"$f\"; done; [ $# -gt 0 ] || exit 4; exec tar -czf - \"$@\"'";
  Downloaded downloaded = download_accounts(deps, folder, address, pack, archive);
  if (downloaded.lost) return {.ending = Fetched::Lost, .why = downloaded.done.error(), .before = {}};
  if (!downloaded.done) return nothing_moved(downloaded.done.error());

  // Checked whole before anything here moves: a broken archive, one too
  // large for its bounds or for the room on this computer's disk, one that
  // holds no plain account file or an account that isn't whole leaves this
  // computer's accounts as they are.
  Result<void> unpacked = unpack_accounts(deps, archive, account_names(), staged);
  std::error_code ec;
  fs::remove(archive, ec);
  if (!unpacked) return nothing_moved(unpacked.error());
  if (staged.names.empty()) return nothing_moved("the server sent no account file this app can use");
  if (std::optional<std::string> incomplete = incomplete_account(staged)) return nothing_moved(*incomplete);
  return {.ending = Fetched::Copied, .why = "", .before = before};
}

// Moves this computer's account files to their backup names and the
// server's into place; on failure puts the older copies back and answers
// why, one clause.
Result<std::vector<std::pair<std::string, fs::path>>> put_accounts_in_place(const fs::path& data_dir,
                                                                            const Staged& staged, std::uint64_t stamp) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> kept;  // a name and its backup
  for (const std::string& name : account_names()) {
    const fs::path local = data_dir / name;
    if (!fs::exists(fs::symlink_status(local, ec))) continue;
    if (Result<fs::path> backup = move_to_backup(local, stamp)) kept.emplace_back(name, *backup);
  }
  for (const std::string& name : staged.names) {
    fs::rename(staged.folder / name, data_dir / name, ec);
    if (!ec) continue;
    // Within one folder tree this should not fail; if it does, the older
    // copies go back where they were.
    const std::string why = os_error_text(ec);
    for (const std::string& moved : staged.names) {
      std::error_code ignored;
      if (fs::exists(staged.folder / moved, ignored) || moved == name) continue;
      fs::remove(data_dir / moved, ignored);
    }
    for (const auto& [back, backup] : kept) {
      std::error_code ignored;
      fs::rename(backup, data_dir / back, ignored);
    }
    return fail("couldn't put the server's accounts in place (" + why + ")");
  }
  return kept;
}

// How setting the server's copies aside ended.
enum class SetAside { Done, Refused, Unknown };

SetAside set_server_copies_aside(const ServerCommandDeps& deps, const ServerFolder& folder,
                                 const ServerAddress& address, const InstallNote& note, std::string& why) {
  RemoteAnswer aside = run_remote_told(folder, address, set_aside_script(account_names(), note.stamp, note.run),
                                       {.what = "keeping the server's copies", .limit = deps.limits.control});
  if (aside.answer) return SetAside::Done;
  why = aside.answer.error();
  return aside.failure == RemoteFailure::Said ? SetAside::Refused : SetAside::Unknown;
}

// The sentence for server copies that the server refused to set aside.
std::string copies_not_set_aside(const std::string& why) {
  return " The server still holds its copies under their own names, so installing there again would keep them "
         "instead of this computer's: " +
         why;
}

// The move back from `note` on (a fresh note at Stopping, or one that an
// earlier move back left): every stage the note names is safe to try
// again, so a try whose answer the link lost is simply made once more.
Result<std::string> carry_on(const ServerCommandDeps& deps, const ServerFolder& folder, InstallNote note, bool fresh) {
  Result<ServerAddress> parsed = parse_server_address(note.host);
  if (!parsed) {
    remove_install_note(folder);
    return fail("couldn't stop the bots on the server, so nothing was moved: " + parsed.error());
  }
  const ServerAddress& address = *parsed;

  if (note.stage != MoveBackStage::SettingAside) {
    Staged staged{.folder = folder.path() / "download", .arrived = {}, .names = {}};
    Fetched fetched = ask_again(
        deps.limits,
        [&](int i) {
          staged.arrived.clear();
          staged.names.clear();
          return fetch_accounts(deps, folder, address, note, staged, fresh && i == 1);
        },
        [](const Fetched& f) { return f.ending != Fetched::Lost; });
    if (fetched.ending == Fetched::Lost) return fail(pending_message(note, fetched.why));
    if (fetched.ending == Fetched::Failed) {
      remove_install_note(folder);
      return fail(fetched.why);
    }
    const std::uint64_t stamp = unix_now();
    Result<std::vector<std::pair<std::string, fs::path>>> kept = put_accounts_in_place(deps.data_dir, staged, stamp);
    if (!kept) {
      remove_install_note(folder);
      return fail(kept.error() +
                  ", so nothing was moved: " + put_bots_back(deps, folder, address, fetched.before, note.run) + ".");
    }
    // The accounts now live here, and the server's bots are stopped and
    // disabled there: the record goes and the bots start here. The note
    // stays until the server's copies are set aside.
    note.stage = MoveBackStage::SettingAside;
    note.stamp = stamp;
    // A note that can't say so would keep the bots here from starting.
    const bool noted = save_install_note(folder, note).ok();
    if (!noted) remove_install_note(folder);
    std::error_code ec;
    fs::remove(server_json_path(folder), ec);
    deps.engines.restart(AlsoLive::Yes);

    std::string answer = "The bots are stopped on the server and running on this computer again.";
    if (!kept->empty()) answer += " This computer's older copies were kept as .bak files.";
    // The server keeps its copies only as backups, so it no longer holds
    // bots of its own and a later install there carries this computer's
    // accounts instead of starting the server's old ones.
    std::string why;
    switch (set_server_copies_aside(deps, folder, address, note, why)) {
      case SetAside::Done:
        remove_install_note(folder);
        return answer;
      case SetAside::Refused:
        remove_install_note(folder);
        return answer + copies_not_set_aside(why);
      case SetAside::Unknown:
        break;
    }
    if (!noted) return answer + copies_not_set_aside(why);
    return answer + " The connection was lost before the server's copies of their accounts were set aside there (" +
           why + "); press Check again to finish.";
  }

  // The bots run here already; only the server's copies wait to be set aside.
  std::string why;
  switch (set_server_copies_aside(deps, folder, address, note, why)) {
    case SetAside::Done:
      remove_install_note(folder);
      return std::string(
          "The server's copies of the bots' accounts are set aside there now; your bots run on this "
          "computer.");
    case SetAside::Refused:
      remove_install_note(folder);
      return "Your bots run on this computer." + copies_not_set_aside(why);
    case SetAside::Unknown:
      break;
  }
  return fail(pending_message(note, why));
}

}  // namespace

Result<std::string> run_server_control(const ServerCommandDeps& deps, std::string_view mode, std::string_view action) {
  std::optional<Connected> server = connected_server(deps);
  if (!server) return fail("no server is connected");
  std::optional<Bot> bot = bot_for(mode);
  if (!bot) return fail("unknown bot");
  const std::string unit(bot->unit), name(bot->name);
  std::string line;
  RemoteJob job{.what = "", .limit = deps.limits.control, .on_server = deps.limits.on_server};
  if (action == "log") {
    line = log_command(*bot);
    job = {.what = "reading " + name + "'s log",
           .limit = deps.limits.log,
           .answer_bytes = kLogAnswerBytes,
           .on_server = deps.limits.on_server};
  } else if (action == "stop") {
    line = "systemctl disable --now " + unit + " >/dev/null 2>&1 && echo stopped";
    job.what = "stopping " + name;
  } else if (action == "start") {
    line = "systemctl enable --now " + unit + " >/dev/null 2>&1 && echo started";
    job.what = "starting " + name;
  } else if (action == "restart") {
    line = "systemctl restart " + unit + " && echo restarted";
    job.what = "restarting " + name;
  } else {
    return fail("unknown action");
  }
  if (action != "log") line = saying_why_it_failed(line, *bot, action);
  // The record's host, parsed once the command is known to reach the server.
  Result<ServerAddress> address = parse_server_address(server->record.host);
  if (!address) return std::move(address).take_error();
  Result<std::string> answer = run_remote(server->folder, *address, line, job);
  if (!answer || action != "log") return answer;
  return display_text(*answer, LineBreaks::Keep);
}

Result<std::string> run_server_disconnect(const ServerCommandDeps& deps, Disconnect how) {
  // A move back that an earlier one left unfinished is carried on.
  Result<ServerFolder> opened = open_server_folder(deps.data_dir);
  std::optional<InstallNote> pending = opened ? load_install_note(*opened) : std::nullopt;
  if (how == Disconnect::MoveBack && pending && pending->what == NoteFor::MoveBack)
    return carry_on(deps, *opened, *pending, false);
  std::optional<Connected> server = connected_server(deps);
  if (!server) return fail("no server is connected");
  if (how == Disconnect::Forget) {
    std::error_code ec;
    fs::remove(server_json_path(server->folder), ec);
    if (pending && pending->what == NoteFor::MoveBack) remove_install_note(server->folder);
    deps.engines.restart(AlsoLive::No);
    return std::string("This app has forgotten the server. Anything still running there keeps running.");
  }
  if (pending) return fail(pending_message(*pending));
  // Noted before anything reaches the server: from the stop on, a lost link
  // leaves where the bots are for the server to tell.
  const InstallNote note{.host = server->record.host,
                         .run = new_install_run(),
                         .version = deps.version,
                         .local_stopped = false,
                         .started_at = unix_now(),
                         .what = NoteFor::MoveBack,
                         .stage = MoveBackStage::Stopping,
                         .stamp = 0};
  if (Result<void> kept = save_install_note(server->folder, note); !kept)
    return fail("couldn't keep a note of the move back (" + kept.error() + "), so nothing was moved.");
  return carry_on(deps, server->folder, note, true);
}

Result<std::string> run_move_back_resume(const ServerCommandDeps& deps) {
  Result<ServerFolder> folder = open_server_folder(deps.data_dir);
  if (!folder) return std::move(folder).take_error();
  std::optional<InstallNote> note = load_install_note(*folder);
  if (!note || note->what != NoteFor::MoveBack) return fail("no move back is waiting to be checked");
  return carry_on(deps, *folder, *note, false);
}

}  // namespace vm
