// Velmarin's entry point: build the context on its own thread, answer the
// command line (shell/command_line.h), resolve the data folders, register
// AppState, the command dispatcher and the hooks with our framework, and run
// the event loop on the main thread until exit.
#include <cstdio>
#include <memory>

#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "desktop/app.h"
#include "desktop/window.h"
#include "platform/self.h"
#include "shared/app_state.h"
#include "shell/app_context_adjustment.h"
#include "shell/command_line.h"
#include "shell/data_dir.h"
#include "shell/dispatcher.h"
#include "shell/hooks.h"

int main(int argc, char** argv) {
  using namespace vm;
  turn_off_core_dumps();
  auto context = build_app_context_on_own_thread(embedded_assets());
  adjust_app_context(context);
  // --version and --help answer before the data folder or a window exists.
  if (auto answered = answer_command_line(argc, argv, context.config)) return *answered;
  const auto data_dir = prepare_data_dir();
  if (!data_dir) {
    // Refused before anything is read from it or any window is open.
    std::fprintf(stderr, "%s\n", data_dir.error().c_str());
    if (!runs_headless(argc, argv)) desktop::show_message_box(context.config.product_name, data_dir.error());
    return 1;
  }
  const auto app_data_dir = resolve_app_data_dir(*data_dir);

  // One supervisor per data folder, held until this process ends. A later
  // start in this session hands over to the running one before the
  // condition is asked; one from another session, which finds no window to
  // hand over to, is refused there, before the setup hook would kill the
  // data folder's engines.
  const auto supervisor = claim_data_dir(*data_dir);
  desktop::Builder builder(argc, argv);
  builder.single_instance(focus_main_window)
      .notice(desktop::show_message_box)
      .start_condition([&supervisor]() -> Result<void> {
        if (!supervisor) return fail(supervisor.error());
        return {};
      })
      .manage(std::make_unique<AppState>(*data_dir, app_data_dir, desktop::product_names(context.config).program))
      .invoke_handler(command_dispatcher)
      .setup(setup_hook)
      .on_window_event(window_event_handler)
      .backend([headless = runs_headless(argc, argv)]() -> std::unique_ptr<desktop::Backend> {
        // Only on request: bots that start where no display is open would
        // trade where nobody sees them, so without one the build fails.
        if (!headless) return desktop::make_window_backend();
        std::fprintf(stderr, "velmarin: running headless, without a window.\n");
        return desktop::make_headless_backend();
      });

  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building Velmarin: %s\n", app.error().c_str());
    return 1;
  }
  app->run(run_event_handler);
}
