#include "server/server_control.h"

#include <optional>
#include <set>
#include <system_error>

#include "platform/captured_run.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/account_files.h"
#include "server/ssh_transport.h"
#include "shared/backup.h"
#include "shared/server_record.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

struct Bot {
  const char* unit;
  const char* log;
};

std::optional<Bot> bot_for(std::string_view mode) {
  if (mode == "live") return Bot{"torvessan-live", "bot.log"};
  if (mode == "paper" || mode == "sim" || mode == "simulation") return Bot{"torvessan-paper", "paper-bot.log"};
  return std::nullopt;
}

const char kStopBoth[] =
    "systemctl disable --now torvessan-live torvessan-paper >/dev/null 2>&1; "
    "if systemctl is-active --quiet torvessan-live; then "
    "echo 'ERROR: the live bot on the server would not stop.'; exit 3; fi; "
    "if systemctl is-active --quiet torvessan-paper; then "
    "echo 'ERROR: the simulation bot on the server would not stop.'; exit 3; fi; "
    "echo stopped";

const char kDownloadFailed[] =
    "the bots are stopped on the server, but their accounts couldn't be downloaded \u2014 they are still safe on the "
    "server. Try again.";

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : " ") + n;
  return joined;
}

const char kNothingChanged[] = "Nothing on this computer was changed, and the accounts are still on the server.";

// The archive's account files, unpacked and checked in a private staging
// folder of the server folder; the folder goes when this goes.
struct Staged {
  fs::path folder;
  std::vector<std::string> names;  // the plain account files it holds
  ~Staged() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

struct Unpacked {
  std::optional<std::string> not_started;  // tar couldn't be started: the OS text
  std::optional<std::string> tar_error;    // tar failed: its error output
};

// Unpacks the server's archive into the staging folder, naming only the
// expected members, and keeps those that arrived as plain files. The
// server's archive is outside input: a member with a path, "..", a link, a
// device or any other name never reaches the data folder.
Unpacked unpack_accounts(const fs::path& archive, const std::vector<std::string>& names, Staged& staged) {
  auto tar_failed = [](std::string text) { return Unpacked{.not_started = std::nullopt, .tar_error = std::move(text)}; };
  SpawnOptions list;
  list.program = "tar";
  list.args = {"-tzf", archive.string()};
  Result<CapturedRun> listing = run_captured(std::move(list));
  if (!listing) return Unpacked{.not_started = listing.error(), .tar_error = std::nullopt};
  if (listing->exit_code != 0) return tar_failed(std::string(trim_space(to_utf8_lossy(listing->err))));

  std::set<std::string> wanted(names.begin(), names.end()), present;
  for (std::string_view member : split_lines(listing->out))
    if (wanted.count(std::string(member))) present.insert(std::string(member));
  if (present.empty()) return {};

  std::error_code ec;
  fs::remove_all(staged.folder, ec);
  fs::create_directories(staged.folder, ec);
  if (ec) return tar_failed(os_error_text(ec));

  SpawnOptions extract;
  extract.program = "tar";
  extract.args = {"-xzf", archive.string(), "-C", staged.folder.string(), "--no-same-owner", "--no-same-permissions",
                  "--"};
  for (const std::string& name : present) extract.args.push_back(name);
  Result<CapturedRun> unpacked = run_captured(std::move(extract));
  if (!unpacked) return Unpacked{.not_started = unpacked.error(), .tar_error = std::nullopt};
  if (unpacked->exit_code != 0) return tar_failed(std::string(trim_space(to_utf8_lossy(unpacked->err))));

  for (const std::string& name : names)
    if (present.count(name) && is_plain_file(staged.folder / name)) staged.names.push_back(name);
  return {};
}

Result<std::string> move_back(const ServerContext& ctx, const ServerInfo& record) {
  const fs::path& data_dir = ctx.data_dir;
  if (Result<std::string> stopped = run_remote(data_dir, record.host, kStopBoth); !stopped)
    return fail("couldn't stop the bots on the server, so nothing was moved: " + stopped.error());

  const std::vector<std::string> names = account_file_variants(account_base_names());
  const fs::path archive = server_dir(data_dir) / "download.tgz";
  Result<OwnedHandle> archive_fd = open_for_writing(archive, OpenFor::Replace);
  if (!archive_fd) return std::move(archive_fd).take_error();

  Result<SpawnOptions> ssh = ssh_command(data_dir, record.host);
  if (!ssh) return std::move(ssh).take_error();
  ssh->args.push_back("cd /home/torvessan/data && set -- ; for f in " + join(names) +
                      "; do [ -e \"$f\" ] && set -- \"$@\" \"$f\"; done; [ $# -gt 0 ] || exit 4; tar -czf - \"$@\"");
  ssh->in = Stdio::null();
  ssh->out = Stdio::from_file(std::move(archive_fd).value());
  ssh->err = Stdio::null();
  Result<Child> child = spawn_process(std::move(*ssh));
  if (!child) return std::move(child).take_error();
  std::error_code ec;
  if (child->wait() != 0) {
    fs::remove(archive, ec);
    return fail(kDownloadFailed);
  }

  // Checked whole before anything here moves: a broken archive, or one that
  // holds no plain account file, leaves this computer's accounts as they are.
  Staged staged{.folder = server_dir(data_dir) / "download", .names = {}};
  Unpacked unpacked = unpack_accounts(archive, names, staged);
  if (unpacked.not_started) return fail(*unpacked.not_started);  // the archive stays for another try
  fs::remove(archive, ec);
  if (unpacked.tar_error)
    return fail("couldn't unpack the server's accounts: " + *unpacked.tar_error + ". " + kNothingChanged);
  if (staged.names.empty()) return fail(std::string("the server sent no account file this app can use. ") + kNothingChanged);

  const std::uint64_t stamp = unix_now();
  std::vector<std::pair<std::string, fs::path>> kept;  // a name and its backup
  for (const std::string& name : names) {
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
    return fail("couldn't unpack the server's accounts: " + why + ". " + kNothingChanged);
  }

  std::string answer = "The bots are stopped on the server and running on this computer again.";
  if (!kept.empty()) answer += " This computer's older copies were kept as .bak files.";
  fs::remove(server_json_path(data_dir), ec);
  ctx.engines.restart(AlsoLive::Yes);
  return answer;
}

}  // namespace

Result<std::string> run_server_control(const ServerContext& ctx, std::string_view mode, std::string_view action) {
  std::optional<ServerInfo> record = load_server_info(ctx.data_dir);
  if (!record) return fail("no server is connected");
  std::optional<Bot> bot = bot_for(mode);
  if (!bot) return fail("unknown bot");
  const std::string unit = bot->unit;
  std::string line;
  if (action == "log")
    line = std::string("tail -n 80 /home/torvessan/data/") + bot->log + " 2>/dev/null; echo '--- service ---'; " +
           "journalctl -u " + unit + " -n 15 --no-pager -o cat 2>/dev/null";
  else if (action == "stop")
    line = "systemctl disable --now " + unit + " >/dev/null 2>&1 && echo stopped";
  else if (action == "start")
    line = "systemctl enable --now " + unit + " >/dev/null 2>&1 && echo started";
  else if (action == "restart")
    line = "systemctl restart " + unit + " && echo restarted";
  else
    return fail("unknown action");
  return run_remote(ctx.data_dir, record->host, line);
}

Result<std::string> run_server_disconnect(const ServerContext& ctx, Disconnect how) {
  std::optional<ServerInfo> record = load_server_info(ctx.data_dir);
  if (!record) return fail("no server is connected");
  if (how == Disconnect::Forget) {
    std::error_code ec;
    fs::remove(server_json_path(ctx.data_dir), ec);
    ctx.engines.restart(AlsoLive::No);
    return std::string("This app has forgotten the server. Anything still running there keeps running.");
  }
  return move_back(ctx, *record);
}

}  // namespace vm
