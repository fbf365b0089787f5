#include "server/server_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <system_error>

#include "platform/captured_run.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "server/account_files.h"
#include "server/ssh_transport.h"
#include "server/text_lines.h"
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

struct Unpacked {
  std::optional<std::string> not_started;  // tar couldn't be started: the OS text
  std::optional<std::string> tar_error;    // tar (or the move into place) failed
};

// Unpacks the server's archive into a private staging folder, naming only
// the expected members, then moves each one that arrived as a plain file
// into the data folder. The server's archive is outside input: a member
// with a path, "..", a link or any other name never reaches the data folder.
Unpacked unpack_accounts(const fs::path& archive, const fs::path& data_dir, const std::vector<std::string>& names) {
  auto tar_failed = [](std::string text) { return Unpacked{.not_started = std::nullopt, .tar_error = std::move(text)}; };
  SpawnOptions list;
  list.program = "tar";
  list.args = {"-tzf", archive.string()};
  list.no_window = true;
  Result<CapturedRun> listing = run_captured(std::move(list));
  if (!listing) return Unpacked{.not_started = listing.error(), .tar_error = std::nullopt};
  if (listing->exit_code != 0) return tar_failed(trim_space(to_utf8_lossy(listing->err)));

  std::set<std::string> wanted(names.begin(), names.end()), present;
  for (std::string_view member : split_lines(listing->out))
    if (wanted.count(std::string(member))) present.insert(std::string(member));
  if (present.empty()) return {};

  const fs::path staging = server_dir(data_dir) / "download";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return tar_failed(os_error_text(ec));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{staging};

  SpawnOptions extract;
  extract.program = "tar";
  extract.args = {"-xzf", archive.string(), "-C", staging.string(), "--no-same-owner", "--no-same-permissions", "--"};
  extract.no_window = true;
  for (const std::string& name : present) extract.args.push_back(name);
  Result<CapturedRun> unpacked = run_captured(std::move(extract));
  if (!unpacked) return Unpacked{.not_started = unpacked.error(), .tar_error = std::nullopt};
  if (unpacked->exit_code != 0) return tar_failed(trim_space(to_utf8_lossy(unpacked->err)));

  for (const std::string& name : present) {
    struct stat st;
    const fs::path from = staging / name;
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    fs::rename(from, data_dir / name, ec);
    if (ec) return tar_failed(os_error_text(ec));
  }
  return {};
}

Result<std::string> move_back(const ServerContext& ctx, const ServerInfo& record) {
  const fs::path& data_dir = ctx.data_dir;
  if (Result<std::string> stopped = run_remote(data_dir, record.host, kStopBoth); !stopped)
    return fail("couldn't stop the bots on the server, so nothing was moved: " + stopped.error());

  const std::vector<std::string> names = account_file_variants(account_base_names());
  const fs::path archive = server_dir(data_dir) / "download.tgz";
  UniqueFd archive_fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!archive_fd.valid()) return fail(last_os_error_text());

  Result<SpawnOptions> ssh = ssh_command(data_dir, record.host);
  if (!ssh) return std::move(ssh).take_error();
  ssh->args.push_back("cd /home/torvessan/data && set -- ; for f in " + join(names) +
                      "; do [ -e \"$f\" ] && set -- \"$@\" \"$f\"; done; [ $# -gt 0 ] || exit 4; tar -czf - \"$@\"");
  ssh->in = Stdio::null();
  ssh->out = Stdio::from_file(std::move(archive_fd));
  ssh->err = Stdio::null();
  Result<Child> child = spawn_process(std::move(*ssh));
  if (!child) return std::move(child).take_error();
  std::error_code ec;
  if (child->wait() != 0) {
    fs::remove(archive, ec);
    return fail(kDownloadFailed);
  }

  const std::string stamp = std::to_string(unix_now());
  int kept = 0;
  for (const std::string& name : names) {
    const fs::path local = data_dir / name;
    if (!fs::exists(fs::symlink_status(local, ec))) continue;
    fs::rename(local, data_dir / (name + ".bak-" + stamp), ec);
    ++kept;
  }

  Unpacked unpacked = unpack_accounts(archive, data_dir, names);
  if (unpacked.not_started) return fail(*unpacked.not_started);  // the archive stays for another try
  fs::remove(archive, ec);
  if (unpacked.tar_error) return fail("couldn't unpack the server's accounts: " + *unpacked.tar_error);

  std::string answer = "The bots are stopped on the server and running on this computer again.";
  if (kept > 0) answer += " This computer's older copies were kept as .bak files.";
  fs::remove(server_json_path(data_dir), ec);
  ctx.engines.restart(true);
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

Result<std::string> run_server_disconnect(const ServerContext& ctx, bool move_back_bots) {
  std::optional<ServerInfo> record = load_server_info(ctx.data_dir);
  if (!record) return fail("no server is connected");
  if (!move_back_bots) {
    std::error_code ec;
    fs::remove(server_json_path(ctx.data_dir), ec);
    ctx.engines.restart(false);
    return std::string("This app has forgotten the server. Anything still running there keeps running.");
  }
  return move_back(ctx, *record);
}

}  // namespace vm
