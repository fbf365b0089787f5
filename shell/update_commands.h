// check_update and install_update: the page asks for a newer version and,
// when the user chooses to, has it downloaded (progress as the event
// "update://progress"), verified, installed and the program restarted. Both
// run as tasks on the runtime, never on the main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/app.h"
#include "desktop/updater.h"

namespace vm {

// The updater from the compiled-in configuration.
Result<desktop::Updater> make_updater(const desktop::AppHandle& app);

// The UpdateInfo answer for an offered release.
std::string update_info_json(const desktop::Release& release);

// The progress payload: none without a total, 0 for a total of 0, else the
// rounded percent (halves away from zero) within 0..4294967295.
std::optional<std::uint32_t> update_progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Sends "update://progress" with the percent, or null.
void emit_update_progress(desktop::AppHandle app, std::optional<std::uint32_t> percent);

// At start: finishes or undoes an update install that a crash cut short
// beside the installed tree (never touching the tree itself). A failure is
// told on standard error and tried again at the next start.
void finish_interrupted_update(const desktop::AppHandle& app);

void check_update(desktop::AppHandle app, desktop::Invoke call);
void install_update(desktop::AppHandle app, desktop::Invoke call);

}  // namespace vm
