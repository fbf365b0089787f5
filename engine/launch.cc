/*
 * Builds an engine's command line and starts the process for one mode. The binary is located
 * before anything is changed, so a missing one leaves a running engine and its runtime file alone.
 * Only then are the mode's leftovers cleared, its marker written and the child spawned with its
 * output routed to the log.
 */
#include "engine/launch.h"

#include "engine/runtime_file.h"
#include "engine/stale_engines.h"
#include "platform/files.h"
#include "shared/amount.h"

namespace vm {
namespace {

// The mode's log, opened once per stream. When either cannot be opened the
// engine's output is discarded rather than the launch refused.
void route_output(SpawnOptions& options, const std::filesystem::path& log) {
  auto out = open_for_append(log);
  auto err = open_for_append(log);
  if (out && err) {
    options.out = Stdio::from_file(std::move(out).value());
    options.err = Stdio::from_file(std::move(err).value());
  } else {
    options.out = Stdio::null();
    options.err = Stdio::null();
  }
}

}  // namespace

std::vector<std::string> engine_arguments(const std::filesystem::path& data_dir, EngineMode mode,
                                          ProcessId supervisor_pid) {
  const auto& files = engine_files(mode);
  // A flag and its value are separate entries, so each pair must stay adjacent.
  std::vector<std::string> args = {
      "--platform",
      "kalshi",
      "--sports-mode",
      "--api-port",
      "0",
      "--data-dir",
      data_dir.string(),
      "--db",
      std::string(files.database),
      "--state",
      std::string(files.state_file),
      "--start-paused",
      "--supervisor-pid",
      std::to_string(supervisor_pid),
      "--disable-harvest",
  };
  if (mode == EngineMode::Simulation) {
    args.emplace_back("--dry-run");
    // With no starting amount, --balance is left out and the simulation still launches.
    if (auto amount = starting_amount(data_dir)) {
      args.emplace_back("--balance");
      args.push_back(amount_text(*amount));
    }
  }
  return args;
}

Result<Child> spawn_engine(const ResourceLookup& resources, const std::filesystem::path& data_dir, EngineMode mode) {
  const std::string file_name = executable_file_name(kEngineMarker);
  std::optional<std::filesystem::path> program;
  // The copy under binaries/ wins when both exist; an error from exists() counts as not found.
  for (const std::string& relative : {"binaries/" + file_name, file_name}) {
    auto candidate = resources(relative);
    std::error_code ec;
    if (candidate && std::filesystem::exists(*candidate, ec)) {
      program = std::move(candidate);
      break;
    }
  }
  if (!program)
    return fail("engine binary '" + file_name +
                "' not found among this program's resources (looked in resources/binaries/ and resources/)");

  const auto& files = engine_files(mode);
  // Clearing comes before the spawn: done later, it could delete the new engine's runtime file or
  // kill the new engine itself.
  remove_runtime_file(data_dir, mode);
  kill_engine_pids(find_engine_pids(data_dir, search_for(mode)));
  (void)write_file(data_dir / files.pick_strategy_marker, "1");

  SpawnOptions options{
      .program = *program,
      .args = engine_arguments(data_dir, mode, current_process_id()),
      .env_remove = {std::begin(kEngineEnvRemoved), std::end(kEngineEnvRemoved)},
  };
  route_output(options, data_dir / files.log_file);
  auto child = spawn_process(std::move(options));
  // The old engine was already told to go, so a failure here can leave the mode without one.
  if (!child) return fail("couldn't start the " + std::string(files.word) + " engine: " + child.error());
  return child;
}

}  // namespace vm
