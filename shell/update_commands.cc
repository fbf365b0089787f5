#include "shell/update_commands.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/autostart.h"
#include "engine/stop.h"
#include "shared/server_record.h"
#include "shell/app_parts.h"
#include "shell/start_checks.h"

namespace vm {

Result<desktop::Updater> make_updater(const desktop::AppHandle& app) {
  const auto& context = app.context();
  desktop::UpdaterOptions options;
  options.settings = context.config.updater;
  options.current = context.package.version;
  options.product_name = context.config.product_name;
  return desktop::Updater::make(std::move(options));
}

std::string update_info_json(const desktop::Release& release) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = release.version;
  info["current_version"] = release.current_version;
  info["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nullptr;
  info["date"] = release.date ? nlohmann::ordered_json(*release.date) : nullptr;
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::uint32_t> update_progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  if (*total == 0) return 0;
  double percent = std::round(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
  if (!(percent >= 0)) return 0;
  if (percent > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(percent);
}

void emit_update_progress(desktop::AppHandle app, std::optional<std::uint32_t> percent) {
  app.emit("update://progress", percent ? nlohmann::json(*percent) : nlohmann::json(nullptr));
}

void finish_interrupted_update(const desktop::AppHandle& app) {
  auto updater = make_updater(app);
  if (!updater) return;
  if (auto finished = updater->finish_interrupted(); !finished)
    std::fprintf(stderr, "velmarin: %s; it is tried again at the next start.\n", finished.error().c_str());
}

void check_update(desktop::AppHandle app, desktop::Invoke call) {
  auto updater = make_updater(app);
  if (!updater) return call.responder.reject(updater.error());
  auto offered = updater->check();
  if (!offered) return call.responder.reject(offered.error());
  if (!*offered) return call.responder.resolve(nullptr);
  call.responder.resolve_json_text(update_info_json(**offered));
}

void install_update(desktop::AppHandle app, desktop::Invoke call) {
  auto updater = make_updater(app);
  if (!updater) return call.responder.reject(updater.error());
  auto offered = updater->check();
  if (!offered) return call.responder.reject(offered.error());
  if (!*offered) return call.responder.reject("there is no update to install");
  // A copy that cannot be replaced fails now, before a byte is downloaded or
  // an engine stopped; so does a second install while one runs.
  auto target = updater->install_target();
  if (!target) return call.responder.reject(target.error());
  auto lock = desktop::InstallLock::take(*target);
  if (!lock) return call.responder.reject(lock.error());

  std::uint64_t downloaded = 0;
  auto package = updater->download(**offered, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    emit_update_progress(app, update_progress_percent(downloaded, total));
  });
  // Up to here nothing has changed: the engines keep running.
  if (!package) return call.responder.reject(package.error());
  emit_update_progress(app, 100);
  // Unpacked and checked beside the installed tree while the engines run on:
  // a package that cannot be installed stops nothing.
  auto staged = updater->stage(*lock, std::move(package).value(), **offered);
  if (!staged) return call.responder.reject(staged.error());

  auto& state = app_state(app);
  // Noted and stopped under one taking of the lock: an engine started
  // between a look and the stop would be stopped without being noted, and a
  // failed install would not start it again.
  bool sim_was_running = false, live_was_running = false;
  {
    EngineSlots::Lock slots(state.engine_slots);
    sim_was_running = engine_running(slots, EngineMode::Simulation);
    live_was_running = engine_running(slots, EngineMode::Live);
    stop_all_engines(state.data_dir, slots, StopWait::NoWait);
  }

  auto installed = updater->install(*staged);
  if (installed) {
    call.responder.abandon();  // the page goes away with this process
    app.restart();
    return;
  }
  if (!load_server_info(state.data_dir, state.program) && (sim_was_running || live_was_running))
    restart_local_engines(state, resource_lookup(app), live_was_running ? AlsoLive::Yes : AlsoLive::No,
                          start_checks(state));
  call.responder.reject(installed.error());
}

}  // namespace vm
